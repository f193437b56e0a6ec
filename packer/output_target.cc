#include "packer/output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/path_text.h"

namespace packer {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinksFollowed = 40;

const char* kindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

Status readLink(const std::string& path, const std::string& what,
                std::string* contents) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Status::fromErrno("write", what, errno);
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *contents = std::move(buffer);
      return Status::success();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The kernel's rule for links in sticky, world-writable directories
// (fs.protected_symlinks): such a link is followed only when it belongs to
// the follower or to the directory's owner. Links are followed by hand here,
// so the rule is applied by hand too; else another user's link in /tmp could
// make a packing run as root replace any file.
Status checkLinkOwner(const std::string& link, const struct stat& linkInfo,
                      const std::string& what) {
  struct stat directory;
  if (::stat(base::directoryOf(link).c_str(), &directory) != 0)
    return Status::fromErrno("write", what, errno);
  const bool shared = (directory.st_mode & S_ISVTX) != 0 &&
                      (directory.st_mode & S_IWOTH) != 0;
  if (shared && linkInfo.st_uid != ::geteuid() &&
      linkInfo.st_uid != directory.st_uid)
    return Status::failure("cannot write " + what + ": " + link +
                           " is a symbolic link of another user in a shared "
                           "directory");
  return Status::success();
}

// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/<pid>/fd/N name whatever
// a descriptor of some process has open; the output would be renamed over
// the file behind it (a shell's `>> build.log`, lost), or fail on a pipe.
bool namesOpenDescriptor(const std::string& path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  if (normal == "/dev/stdout" || normal == "/dev/stderr" || normal == "/dev/stdin" ||
      normal.starts_with("/dev/fd/"))
    return true;
  if (!normal.starts_with("/proc/")) return false;
  const size_t afterProcess = normal.find('/', std::string("/proc/").size());
  return afterProcess != std::string::npos &&
         normal.compare(afterProcess, 4, "/fd/") == 0;
}

}  // namespace

Status resolveOutputTarget(const std::string& path,
                           const std::vector<InputIdentity>& inputs,
                           std::string* target) {
  std::string what = "output " + path;
  std::string current = path;
  for (int followed = 0;; ++followed) {
    if (namesOpenDescriptor(current)) {
      std::string message = "cannot write ";
      message.append(what).append(": ").append(current);
      message += " names an open file descriptor, whose file would be replaced; use "
                 "--output - to write the installer to standard output";
      return Status::failure(message);
    }
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0) {
      // A new file; a missing directory shows when the temporary file is
      // made beside it.
      if (errno == ENOENT) break;
      return Status::fromErrno("write", what, errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (followed == kMaxLinksFollowed)
        return Status::fromErrno("write", what, ELOOP);
      Status status = checkLinkOwner(current, info, what);
      if (!status.ok()) return status;
      std::string link;
      status = readLink(current, what, &link);
      if (!status.ok()) return status;
      current = link.starts_with("/") ? link : base::directoryOf(current).append("/").append(link);
      continue;
    }
    if (current != path) what += " (a link to " + current + ")";
    if (S_ISDIR(info.st_mode)) return Status::fromErrno("write", what, EISDIR);
    if (!S_ISREG(info.st_mode))
      return Status::failure("cannot write " + what + ": not a regular file (" +
                             kindOf(info.st_mode) + ")");
    for (const InputIdentity& input : inputs) {
      if (input.device == info.st_dev && input.inode == info.st_ino)
        return Status::failure("cannot write " + what +
                               ": it is the same file as the " + input.what);
    }
    break;
  }
  *target = current;
  return Status::success();
}

}  // namespace packer
