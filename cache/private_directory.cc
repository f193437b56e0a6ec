#include "cache/private_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <tuple>

namespace cache {
namespace {

bool writableByOthers(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A name the user cannot get rid of: another user's entry in a directory
// with the sticky bit (as /tmp) that is not the user's own.
bool isForeign(int parent, const struct stat& entry) {
  struct stat above {};
  return entry.st_uid != geteuid() && fstat(parent, &above) == 0 &&
         (above.st_mode & S_ISVTX) != 0 && above.st_uid != geteuid();
}

// A file of the user's own where a level should be, or a directory of
// theirs they may not enter: nobody else put it there, and they can fix it.
bool isOwnObstacle(int error, bool found, const struct stat& entry) {
  return (error == ENOTDIR || error == EACCES) && found && !S_ISLNK(entry.st_mode) &&
         entry.st_uid == geteuid();
}

// Failures that say nothing about who owns the entry.
bool isSystemFailure(int error) {
  return error != ENOTDIR && error != EACCES && error != ELOOP && error != EPERM;
}

}  // namespace

CheckedDirectory openPrivateDirectory(int parent, const std::string& name) {
  CheckedDirectory checked;
  base::Fd fd(openat(parent, name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT) return checked;
    // A link (ELOOP), a file (ENOTDIR), or a directory we may not open.
    struct stat entry {};
    const bool found = fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && isForeign(parent, entry)) {
      checked.privacy = Privacy::kForeign;
    } else if (isOwnObstacle(error, found, entry) || isSystemFailure(error)) {
      checked.privacy = Privacy::kUnavailable;
      checked.error = error;
    } else {
      checked.privacy = Privacy::kNotPrivate;
    }
    return checked;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    checked.privacy = Privacy::kNotPrivate;
    return checked;
  }
  if (status.st_uid != geteuid() || writableByOthers(status)) {
    checked.privacy = isForeign(parent, status) ? Privacy::kForeign : Privacy::kNotPrivate;
    return checked;
  }
  checked.privacy = Privacy::kPrivate;
  checked.device = status.st_dev;
  checked.inode = status.st_ino;
  checked.fd = std::move(fd);
  return checked;
}

CheckedDirectory openOrMakePrivateDirectory(int parent, const std::string& name) {
  CheckedDirectory checked = openPrivateDirectory(parent, name);
  if (checked.privacy != Privacy::kMissing) return checked;
  // Made by us, then judged like any level: another run (or user) may have
  // made it first.
  if (mkdirat(parent, name.c_str(), 0700) == 0) {
    // Private whatever the umask; nobody else can have replaced the new
    // level yet, as its parent checked out private or sticky. Should the
    // change fail, the check below finds the level not private.
    std::ignore = fchmodat(parent, name.c_str(), 0700, 0);
  } else if (errno != EEXIST) {
    // Its parent is checked to be ours (or root's, for the first level):
    // what keeps us from making it is the system, not another user.
    checked.privacy = Privacy::kUnavailable;
    checked.error = errno;
    checked.making = true;
    return checked;
  }
  return openPrivateDirectory(parent, name);
}

bool isPrivateFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

bool isPrivateDirectory(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
         !writableByOthers(status);
}

bool isSameDirectory(int parent, const std::string& name, const CheckedDirectory& checked) {
  struct stat status {};
  return fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode) && status.st_dev == checked.device &&
         status.st_ino == checked.inode;
}

}  // namespace cache
