// Opening the cache's directories so that what was checked is what gets
// used: each level is opened below the descriptor of the one above it,
// never through a symbolic link, and judged by the open descriptor.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/owned_handles.h"

namespace cache {

enum class Privacy {
  kPrivate,     // a directory (or file) of the effective user alone
  kMissing,
  kNotPrivate,  // a link, another kind of file, another owner, or writable by others
  kForeign,     // another user's, in a sticky directory the user does not own:
                // the user cannot even remove it
  kUnavailable, // cannot be made or opened for a reason of the system, not of
                // another user (a read-only or full file system, a file of
                // ours in the way, no permission): `error` says which
};

struct CheckedDirectory {
  Privacy privacy = Privacy::kMissing;
  base::Fd fd;  // valid when kPrivate
  int error = 0;          // errno, when kUnavailable
  bool making = false;    // kUnavailable: making it failed, in its parent
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens `name` below `parent` and checks it: a directory owned by the
// effective user and not writable by group or others.
CheckedDirectory openPrivateDirectory(int parent, const std::string& name);

// The same; a missing level is made first (mode 0700 whatever the umask).
CheckedDirectory openOrMakePrivateDirectory(int parent, const std::string& name);

// Whether the open file is a regular file of the effective user.
bool isPrivateFile(int fd);

// Whether the open directory is the effective user's and not writable by
// group or others.
bool isPrivateDirectory(int fd);

// Whether `parent`'s entry `name` is still the directory that was checked.
bool isSameDirectory(int parent, const std::string& name, const CheckedDirectory& checked);

}  // namespace cache
