// Large-buffered output to a descriptor. Producers such as zlib may write
// straight into the spare room (reserve, spare, commit), which saves a copy
// of every output byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packer/status.h"

namespace packer {

class BufferedWriter {
 public:
  // Writes of 2 MiB and more were several times slower than 256 KiB ones
  // on the machines we measured, and a smaller buffer also costs less memory.
  static constexpr size_t kDefaultCapacity = 256 << 10;

  // Does not own `fd`. `what` names the file in errors.
  BufferedWriter(int fd, std::string what,
                 size_t capacity = kDefaultCapacity);

  Status write(const void* data, size_t size);
  // Makes at least `minimum` (at most the capacity) bytes of spare room.
  Status reserve(size_t minimum);
  unsigned char* spare() { return buffer_.data() + used_; }
  size_t spareSize() const { return buffer_.size() - used_; }
  // Accepts `count` bytes a producer placed at spare().
  void commit(size_t count) { used_ += count; }
  Status flush();

  // Bytes accepted so far, flushed or not.
  uint64_t position() const { return flushed_ + used_; }

 private:
  int fd_;
  std::string what_;
  std::vector<unsigned char> buffer_;
  size_t used_ = 0;
  uint64_t flushed_ = 0;
};

}  // namespace packer
