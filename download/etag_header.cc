#include "download/etag_header.h"

#include <strings.h>

#include <cstring>

#include "base/messages.h"

namespace download {

size_t captureETagHeader(char* line, size_t size, size_t count, void* userdata) {
  const size_t length = size * count;
  const std::string& prefix = kETagHeaderPrefix;
  // At least the line end follows the colon.
  if (length <= prefix.size() ||
      strncasecmp(line, prefix.c_str(), prefix.size()) != 0)
    return length;

  auto* capture = static_cast<ETagCapture*>(userdata);
  if (length > kLongestETagLine) {
    // A response that repeats the line would otherwise print it each time.
    if (!capture->reportedTooLong) capture->sink(base::kHeaderTooLongMessage, true);
    capture->reportedTooLong = true;
    return length;
  }
  char* buffer = capture->buffer.data();
  std::memset(buffer, 0, length + 1);
  // The last byte is the line feed; a carriage return before it stays.
  for (size_t i = 0; i + 1 < length && line[i] != '\0'; ++i) buffer[i] = line[i];
  return length;
}

}  // namespace download
