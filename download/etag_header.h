// Capturing the entity-tag header line of the probe into a fixed buffer.
#pragma once

#include <cstddef>

namespace download {

// Holds a NUL-terminated copy of the last captured line; its content up to
// the first NUL is the validate string (at most 62 bytes).
inline constexpr size_t kETagBufferSize = 64;

// libcurl header callback; `userdata` is the ETag buffer. A line that
// starts with "ETag: " (name compared without regard to case) is copied
// without its last byte, the line feed; a line too long for the buffer is
// reported on standard error and left out.
size_t captureETagHeader(char* line, size_t size, size_t count, void* userdata);

}  // namespace download
