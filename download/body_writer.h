// Streaming the downloaded body straight into the archive file.
#pragma once

#include <cstddef>

namespace download {

// libcurl write callback; `userdata` is the open archive FILE*. A short
// count makes the library end the transfer with a failure.
size_t writeBodyToFile(char* data, size_t size, size_t count, void* userdata);

}  // namespace download
