// The program's own ZIP extraction, for machines where unzip is missing or
// did not extract a payload that the program's reader finds intact (as
// BusyBox's unzip does with an archive behind a program image). Its result
// is what Info-ZIP's `unzip -o` makes of the same archive: the same names,
// file types, contents, permission bits (setuid, setgid and sticky bits
// dropped, as unzip drops them unless told otherwise), symbolic links and
// modification times. Unlike unzip, which strips a leading "/" and ".."
// components, it refuses such names, and an entry that would be written
// through a symbolic link: nothing is ever written outside the
// destination.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

// Extracts the archive open at `fd` (anything in front of it, such as the
// program's own image, is skipped as unzip skips it) into `destination`,
// which exists. `archiveName` names the archive in failures. ENOSPC fails
// with `noRoom` set; other failures carry libarchive's words.
struct BuiltinExtractionResult {
  base::Status status = base::Status::success();
  bool noRoom = false;
};
BuiltinExtractionResult extractWithoutUnzip(int fd, const std::string& archiveName,
                                            const std::string& destination);

// Whether the run has turned to its own extraction: once the payload needed
// it, the agent archive is extracted the same way, without asking an unzip
// that already failed.
bool extractingWithoutUnzip();
void extractWithoutUnzipFromNowOn();

}  // namespace env
