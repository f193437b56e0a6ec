// Where an archive entry's contents come from: an open file streamed in
// chunks, or a few bytes held in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "packer/status.h"

namespace packer {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` bytes; *count == 0 means the end of the input.
  virtual Status read(unsigned char* buffer, size_t capacity,
                      size_t* count) = 0;
};

// Reads from a descriptor it does not own, from its current position on.
class FileSource : public ByteSource {
 public:
  // `what` names the file in errors, e.g. "bundle /path/app.zip".
  FileSource(int fd, std::string what);
  Status read(unsigned char* buffer, size_t capacity, size_t* count) override;

 private:
  int fd_;
  std::string what_;
};

// Reads from bytes that outlive it.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Status read(unsigned char* buffer, size_t capacity, size_t* count) override;

 private:
  std::string_view data_;
};

// Fills `buffer` as far as the input allows; a short count means the input
// ended. Whole chunks keep the compressibility estimate meaningful.
Status readFully(ByteSource& source, unsigned char* buffer, size_t capacity,
                 size_t* count);

}  // namespace packer
