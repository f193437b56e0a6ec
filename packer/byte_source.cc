/*
 * Gives files and memory the same reading contract: success with a count of 0 means the end, and a
 * smaller count than asked for does not. readFully() builds on that to fill a buffer across short
 * reads.
 */
#include "packer/byte_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace packer {

FileSource::FileSource(int fd, std::string what)
    : fd_(fd), what_(std::move(what)) {
  // Only a hint for the kernel's read-ahead; failure changes nothing.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Status FileSource::read(unsigned char* buffer, size_t capacity,
                        size_t* count) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return Status::success();
    }
    if (errno != EINTR) return Status::fromErrno("read", what_, errno);
  }
}

Status MemorySource::read(unsigned char* buffer, size_t capacity,
                          size_t* count) {
  *count = std::min(capacity, data_.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (*count == 0) return Status::success();
  std::memcpy(buffer, data_.data(), *count);
  data_.remove_prefix(*count);
  return Status::success();
}

Status readFully(ByteSource& source, unsigned char* buffer, size_t capacity,
                 size_t* count) {
  *count = 0;
  while (*count < capacity) {
    size_t got = 0;
    Status status = source.read(buffer + *count, capacity - *count, &got);
    if (!status.ok()) return status;
    // Ending early is still success, so callers must check `*count`: with capacity 10, reads of 4,
    // 4 and 0 bytes leave it at 8.
    if (got == 0) break;
    *count += got;
  }
  return Status::success();
}

}  // namespace packer
