// The URL file comes out of the installer's payload, which anyone can edit:
// whatever it holds, the reader gives its first line and nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/payload_contents.h"
#include "fuzz_support.h"

namespace {

void refusingSink(const std::string&, bool) {
  fuzz::fail("the URL reader reported a problem with a readable file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file("install-agent-url");
  file.fill(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string url = agent::readInstallAgentUrl(file.path(), refusingSink);
  fuzz::require(url == text.substr(0, text.find('\n')),
                "the URL is not the file's first line, byte for byte");
  return 0;
}
