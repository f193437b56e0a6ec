// Unpacking the archive appended to the program's own file.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"
#include "env/program_run.h"

namespace env {

// Runs `unzip -qq <own file> -d <destination>`, naming the own file as
// /proc/<pid>/exe: a name without wildcard characters (unzip matches them
// itself) that leads to the running program even if its file was renamed
// or replaced. unzip's own lines go to `onToolLine`, but for its expected
// warning. Exit statuses 0 and 1 (1: that warning) count as extracted; a
// failure names what the user can do (install unzip, download the
// installer again) when there is something to do.
base::Status extractPayload(const std::string& destination, const LineHandler& onToolLine);

// Whether the program's own file (`ownFile`: its /proc name) can be opened
// and read, as unzip must; a failure names the file and the system's
// reason, or says that /proc (`procDirectory`) is not mounted when that is
// why the name leads nowhere.
base::Status checkOwnFileReadable(const std::string& ownFile,
                                  const std::string& procDirectory = "/proc");

// The judgement alone, on a raw wait status.
base::Status judgePayloadExtraction(int rawStatus);

// unzip warns about the program's bytes in front of the archive on every
// run, in two lines: "warning [<archive>]:  <n> extra bytes at beginning or
// within zipfile" and "  (attempting to process anyway)". This drops
// exactly that pair for the given archive name and passes every other line
// on, in order.
class ExtraBytesWarningFilter {
 public:
  ExtraBytesWarningFilter(std::string archiveName, LineHandler pass);
  ~ExtraBytesWarningFilter();
  ExtraBytesWarningFilter(const ExtraBytesWarningFilter&) = delete;
  ExtraBytesWarningFilter& operator=(const ExtraBytesWarningFilter&) = delete;

  void feed(const std::string& line);
  // Passes on a line still held back; also done on destruction.
  void finish();

 private:
  bool isWarning(const std::string& line) const;

  std::string archiveName_;
  LineHandler pass_;
  std::optional<std::string> held_;
};

}  // namespace env
