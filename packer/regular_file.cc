#include "packer/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace packer {

Status openRegularFile(const std::string& path, const std::string& what,
                       base::Fd* fd, struct stat* info) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
  // the regular files accepted below.
  base::Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.valid()) return Status::fromErrno("read", what, errno);
  struct stat status;
  if (::fstat(opened.get(), &status) != 0)
    return Status::fromErrno("read", what, errno);
  if (S_ISDIR(status.st_mode)) return Status::fromErrno("read", what, EISDIR);
  if (!S_ISREG(status.st_mode))
    return Status::failure("cannot read " + what + ": not a regular file");
  if (info) *info = status;
  *fd = std::move(opened);
  return Status::success();
}

}  // namespace packer
