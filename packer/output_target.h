// Where --output may write. The output is replaced by a rename, which would
// quietly turn a device or FIFO into a plain file, and replacing an input
// would lose the vendor's bundle or stub; both are refused before anything
// is written. A symbolic link is followed, as a shell redirection would:
// the file it names is replaced and the link stays.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "packer/status.h"

namespace packer {

// The --output value that writes the installer to standard output.
inline constexpr const char* kStandardOutputName = "-";

// An input file the output must not be, by device and inode, so that hard
// links and other spellings of its path are caught too.
struct InputIdentity {
  std::string what;  // e.g. "bundle /path/app.zip"
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows `path` through symbolic links and checks what is there: nothing
// yet, or a regular file that is none of `inputs`. A name for an open
// descriptor (/dev/stdout, /dev/fd/N, /proc/<pid>/fd/N) is refused, on the
// way too: `--output -` is the way to standard output. On success `target` is
// the path the finished output is renamed to.
Status resolveOutputTarget(const std::string& path,
                           const std::vector<InputIdentity>& inputs,
                           std::string* target);

}  // namespace packer
