// The program's own extraction of an agent archive (libarchive): the
// installer runs no unzip, and a machine needs none. Its result is what
// Info-ZIP's `unzip -o` makes of the same archive: the same names,
// file types, contents, permission bits (setuid, setgid and sticky bits
// dropped, as unzip drops them unless told otherwise), symbolic links and
// modification times. Unlike unzip, which strips a leading "/" and ".."
// components, it refuses such names, and an entry that would be written
// through a symbolic link: nothing is ever written outside the
// destination.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace env {

// Extracts the archive open at `fd` (anything in front of it, such as the
// program's own image, is skipped as unzip skips it) into `destination`,
// which exists, writing at most `byteLimit` bytes of file data. `archiveName`
// names the archive in failures. ENOSPC fails with `noRoom` set, the limit
// with `overLimit` set (the caller words both); other failures carry
// libarchive's words.
struct BuiltinExtractionResult {
  base::Status status = base::Status::success();
  bool noRoom = false;
  bool overLimit = false;
  uint64_t writtenBytes = 0;  // the data of the files it wrote
};
BuiltinExtractionResult extractArchive(int fd, const std::string& archiveName,
                                       const std::string& destination,
                                       uint64_t byteLimit = UINT64_MAX);

}  // namespace env
