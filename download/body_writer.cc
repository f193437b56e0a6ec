/*
 * Passes libcurl's chunks to fwrite, whose item count equals the bytes because libcurl's size is
 * 1.
 */
#include "download/body_writer.h"

#include <cstdio>

namespace download {

size_t writeBodyToFile(char* data, size_t size, size_t count, void* userdata) {
  return std::fwrite(data, size, count, static_cast<FILE*>(userdata));
}

}  // namespace download
