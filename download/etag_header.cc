#include "download/etag_header.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "download/download_messages.h"
#include "base/build_constants.h"

namespace download {

size_t captureETagHeader(char* line, size_t size, size_t count, void* userdata) {
  const size_t length = size * count;
  const std::string& prefix = base::kETagHeaderPrefix;
  if (length < prefix.size() ||
      strncasecmp(line, prefix.c_str(), prefix.size()) != 0)
    return length;

  if (length + 1 > kETagBufferSize) {
    std::fputs(kHeaderTooLongMessage, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return length;
  }
  char* buffer = static_cast<char*>(userdata);
  std::memset(buffer, 0, length + 1);
  // The last byte is the line feed; a carriage return before it stays.
  for (size_t i = 0; i + 1 < length && line[i] != '\0'; ++i) buffer[i] = line[i];
  return length;
}

}  // namespace download
