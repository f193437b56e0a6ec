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
  // No user information is left in the authority (which the unit test's
  // table shows is the URL's own host).
  // (A "://" after a "/", "?", "#" or "@" ends no scheme.)
  const size_t scheme = shown.find("://");
  const bool hasScheme = scheme != std::string::npos && shown.find_first_of("/?#@") > scheme;
  const size_t start = hasScheme ? scheme + 3 : 0;
  const std::string authority = shown.substr(start, shown.find_first_of("/?#", start) - start);
  require(authority.find('@') == std::string::npos, "user information is shown");
  return 0;
}
