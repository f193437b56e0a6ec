#include "base/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Status openRegularFile(const std::string& path, const std::string& what, Fd* fd,
                       struct stat* info) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
  // the regular files accepted below.
  Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.valid()) return Status::fromErrno("read", what, errno);
  struct stat status;
  if (::fstat(opened.get(), &status) != 0) return Status::fromErrno("read", what, errno);
  if (S_ISDIR(status.st_mode)) return Status::fromErrno("read", what, EISDIR);
  if (!S_ISREG(status.st_mode))
    return Status::failure("cannot read " + what + ": not a regular file");
  if (info) *info = status;
  *fd = std::move(opened);
  return Status::success();
}

ssize_t readFully(int fd, void* buffer, size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Status readFileHead(const std::string& path, size_t limit, const std::string& what,
                     std::string* text) {
  Fd fd;
  Status opened = openRegularFile(path, what, &fd);
  if (!opened.ok()) return opened;
  // One byte more than allowed tells a file that is too long.
  text->assign(limit + 1, '\0');
  const ssize_t n = readFully(fd.get(), text->data(), text->size(), 0);
  if (n < 0) return Status::fromErrno("read", what, errno);
  text->resize(static_cast<size_t>(n));
  return Status::success();
}

}  // namespace base
