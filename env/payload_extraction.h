// Unpacking the archive appended to the program's own file, by the program
// itself: no unzip is run or needed.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

// Writes every entry of the payload into `destination` (an existing,
// private directory), as Info-ZIP's `unzip -o` would: the same names,
// contents, permission bits and modification times. It is read through
// the program's own file (/proc/self/exe, which leads to the running
// program even if its file was renamed or replaced) and checked as it is
// written: every record, size and CRC-32, so that nothing damaged is ever
// taken for the payload. Before anything is written, the sizes the
// payload's directory gives are held against the room in `destination`'s
// file system. A failure names the fault (a damaged installer file, a full
// file system, an unreadable one) and removes what was written.
base::Status extractPayload(const std::string& destination);

// Whether the program's own file (`ownFile`: its /proc name) can be opened
// and read; a failure names the file and the system's reason, or says that
// /proc (`procDirectory`) is not mounted when that is why the name leads
// nowhere.
base::Status checkOwnFileReadable(const std::string& ownFile,
                                  const std::string& procDirectory = "/proc");

}  // namespace env
