// Unpacking the archive appended to the program's own file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "env/program_run.h"

namespace env {

// Unpacks the payload with `unzip -qq <own file> -d <destination>`, naming
// the own file as /proc/<pid>/exe: a name without wildcard characters
// (unzip matches them itself) that leads to the running program even if
// its file was renamed or replaced. unzip's lines go to `onToolLine` once
// it has ended, but for its expected warning and for when the program
// extracts by itself, with the program's path in place of that name.
//
// The payload's own directory, read before unzip runs, decides, not
// unzip's exit code: every entry it names in `destination` with its
// recorded size is success. Otherwise, and when unzip reports an error,
// damage and a full disk are told apart, so that the user learns what to
// do; without unzip, or when it failed an intact payload, the program
// extracts the payload by itself (env/builtin_extraction.h).
base::Status extractPayload(const std::string& destination, const LineHandler& onToolLine);

// Whether the program's own file (`ownFile`: its /proc name) can be opened
// and read, as unzip must; a failure names the file and the system's
// reason, or says that /proc (`procDirectory`) is not mounted when that is
// why the name leads nowhere.
base::Status checkOwnFileReadable(const std::string& ownFile,
                                  const std::string& procDirectory = "/proc");

// What the payload's directory promises, as unzip lays it out.
struct ExpectedEntry {
  std::string name;  // relative to the destination
  uint64_t size = 0;
};

// Whether every entry lies in `destination` as a regular file (a
// directory, for names ending in "/") of its size.
bool entriesPresent(const std::string& destination, const std::vector<ExpectedEntry>& entries);

// The judgement after unzip ended with `rawStatus`, leaving every entry in
// place or not (`allPresent`). Ended by a signal: failure without words.
// All present and exit code 0 or 1: success. Otherwise `inspect` reads the
// whole payload, unless entries are missing for a reason told without it
// (a full disk). An intact payload that no unzip extracted (none found, or
// one that left entries out): the program is to extract it by itself. `neededBytes` is what the
// entries take.
struct ExtractionVerdict {
  base::Status status;
  bool extractItself = false;
};
ExtractionVerdict judgeExtraction(int rawStatus, bool allPresent, const std::string& destination,
                                  double neededBytes,
                                  const std::function<base::Status()>& inspect);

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
