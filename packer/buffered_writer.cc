/*
 * Collects output in one fixed buffer that reaches the descriptor only when room runs out or
 * flush() is called, so callers must flush at the end: there is no destructor to do it.
 */
#include "packer/buffered_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace packer {

// With a capacity of 0, write() would loop forever, copying nothing each time.
BufferedWriter::BufferedWriter(int fd, std::string what, size_t capacity)
    : fd_(fd), what_(std::move(what)), buffer_(std::max<size_t>(capacity, 1)) {}

Status BufferedWriter::write(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Flushes only when the buffer is full: 600 KiB through an empty 256 KiB buffer flushes twice
    // and leaves 88 KiB waiting.
    Status status = reserve(1);
    if (!status.ok()) return status;
    size_t step = std::min(size, spareSize());
    std::memcpy(spare(), bytes, step);
    commit(step);
    bytes += step;
    size -= step;
  }
  return Status::success();
}

Status BufferedWriter::reserve(size_t minimum) {
  if (spareSize() >= std::min(minimum, buffer_.size())) return Status::success();
  return flush();
}

Status BufferedWriter::flush() {
  size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("write", what_, errno);
    done += static_cast<size_t>(n);
  }
  flushed_ += used_;
  used_ = 0;
  return Status::success();
}

}  // namespace packer
