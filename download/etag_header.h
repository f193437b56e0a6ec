// Capturing the entity-tag header line of a response into a fixed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "base/message_sink.h"

namespace download {

// The header the capture takes, as the server may write it in any letter
// case, with or without blanks after the colon (HTTP allows both).
inline const std::string kETagHeaderPrefix = "ETag:";

// The longest line captured, its line end included. Modern tags are
// digests: a SHA-256 in hex between quotes is 66 characters, and storage
// services add prefixes; a limit near that would turn valid tags into an
// agent downloaded on every run.
inline constexpr size_t kLongestETagLine = 1024;
// Holds a NUL-terminated copy of the last captured line; its content up to
// the first NUL is the validate string (at most kLongestETagLine - 1 bytes).
inline constexpr size_t kETagBufferSize = kLongestETagLine + 1;

struct ETagCapture {
  explicit ETagCapture(base::MessageSink reportTo) : sink(reportTo) {}
  std::string validateString() const { return buffer.data(); }
  // A new response begins: nothing captured, nothing reported.
  void reset() {
    buffer.fill('\0');
    reportedTooLong = false;
  }

  std::array<char, kETagBufferSize> buffer{};
  base::MessageSink sink;
  bool reportedTooLong = false;  // in this response
};

// libcurl header callback; `userdata` is the ETagCapture. A line that
// starts with "ETag:" (name compared without regard to case) is copied
// without its last byte, the line feed; a line too long for the buffer is
// left out, and reported through the sink once per response.
size_t captureETagHeader(char* line, size_t size, size_t count, void* userdata);

}  // namespace download
