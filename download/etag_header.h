// Capturing the entity-tag header line of a response into a fixed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "base/message_sink.h"

namespace download {

// The header the capture takes, as the server may write it in any letter
// case; the colon and one blank must be there.
inline const std::string kETagHeaderPrefix = "ETag: ";

// Holds a NUL-terminated copy of the last captured line; its content up to
// the first NUL is the validate string (at most 62 bytes).
inline constexpr size_t kETagBufferSize = 64;

struct ETagCapture {
  explicit ETagCapture(base::MessageSink reportTo) : sink(reportTo) {}
  std::string validateString() const { return buffer.data(); }

  std::array<char, kETagBufferSize> buffer{};
  base::MessageSink sink;
};

// libcurl header callback; `userdata` is the ETagCapture. A line that
// starts with "ETag: " (name compared without regard to case) is copied
// without its last byte, the line feed; a line too long for the buffer is
// reported through the sink and left out.
size_t captureETagHeader(char* line, size_t size, size_t count, void* userdata);

}  // namespace download
