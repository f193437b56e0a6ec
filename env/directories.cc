#include "env/directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>
#include <vector>

#include "base/owned_handles.h"
#include "base/path_text.h"

namespace env {
namespace {

// Opens the directory `name` below `parent` for listing, never following a
// symbolic link. A directory of ours that we may not list or empty (an
// agent may ship one with mode 0555 or less) first gets the owner's
// permissions back; it is going away anyway.
base::Fd openForRemoval(int parent, const char* name) {
  base::Fd handle(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) return base::Fd();
  struct stat status {};
  if (fstat(handle.get(), &status) == 0 && status.st_uid == geteuid() &&
      (status.st_mode & S_IRWXU) != S_IRWXU) {
    // fchmod refuses an O_PATH descriptor; its /proc name reaches the same
    // directory without a second lookup of `name`.
    chmod(base::descriptorPath(handle.get()).c_str(), (status.st_mode & 07777) | S_IRWXU);
  }
  return base::Fd(openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void emptyDirectory(int directory);

void removeEntry(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
    return;
  base::Fd directory = openForRemoval(parent, name);
  if (!directory.valid()) return;
  emptyDirectory(directory.get());
  directory.reset();
  unlinkat(parent, name, AT_REMOVEDIR);
}

void emptyDirectory(int directory) {
  // Listed first and removed afterwards: removing while reading may make
  // readdir skip entries.
  for (const std::string& name : entryNames(directory)) removeEntry(directory, name.c_str());
}

}  // namespace

std::vector<std::string> entryNames(int directory, int* error) {
  std::vector<std::string> names;
  if (error != nullptr) *error = 0;
  // Close-on-exec: another thread may start a program meanwhile.
  base::Fd listingFd(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  base::OwnedDirectory listing(listingFd.valid() ? fdopendir(listingFd.get()) : nullptr);
  if (!listing) {
    if (error != nullptr) *error = errno;
    return names;
  }
  listingFd.release();
  // A dup shares the read position: whoever listed it before left it at
  // the end.
  rewinddir(listing.get());
  while (const dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

int makeDirectory(const std::string& path, mode_t mode) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  // A level that cannot be made shows later, when something is written
  // into it.
  mkdir(path.c_str(), mode);
  return 0;
}

int makeDirectories(const std::string& path, mode_t mode) {
  size_t scan = 0;
  for (;;) {
    size_t slash = path.find('/', scan);
    if (slash == std::string::npos) break;
    if (slash != scan) {
      int result = makeDirectory(path.substr(0, slash), mode);
      if (result != 0) return result;
    }
    scan = slash + 1;
  }
  return makeDirectory(path, mode);
}

void removeTree(const std::string& path) { removeTreeAt(AT_FDCWD, path); }

void removeTreeAt(int directory, const std::string& name) {
  // Like `rm -rf`: what can be removed goes, links are removed, never
  // followed, and nothing is reported.
  removeEntry(directory, name.c_str());
}

}  // namespace env
