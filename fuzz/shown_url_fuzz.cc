// URLs reach the user's terminal from the payload, the environment and the
// server's redirects; whatever they hold, the line that shows one must keep
// its credentials out and stay one line.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/shown_url.h"
#include "fuzz_support.h"

namespace {

using fuzz::require;

const std::string kEllipsis = "…";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::string shown = base::shownUrl(url);

  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7f, "a control character reaches the line");
  }
  // Whatever followed the first "?" or "#" is gone but for the ellipsis.
  const size_t cut = shown.find_first_of("?#");
  if (cut != std::string::npos)
    require(shown.substr(cut + 1) == kEllipsis, "a query or fragment is shown");
  // No user information is left, as the URL's parts are read (loose
  // schemes included): showing it again changes nothing.
  require(base::splitUrl(shown).userInfo.empty(), "user information is shown");
  require(base::shownUrl(shown) == shown, "showing a shown URL changes it");
  return 0;
}
