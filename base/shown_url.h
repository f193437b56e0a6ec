// URLs as text: their parts as libcurl reads them, and as the user may see
// them. An agent URL may carry credentials: a user name and password, or a
// query string that is one (a presigned storage URL's signature). A
// terminal, a CI log or a support ticket is no place for them, so every
// line that shows a URL shows it through shownUrl.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The parts of `url`, read as text, not parsed: a URL that no library
// accepts is split all the same. libcurl takes "scheme:" with any number of
// slashes or backslashes after it as the scheme ("http:/host",
// "http:///host", "http:\\host"), so this does too.
struct UrlText {
  std::string_view scheme;    // "https://" and the like; empty when there is none
  std::string_view userInfo;  // up to and with the authority's last "@"; may be empty
  std::string_view hostPort;  // the rest of the authority
  std::string_view path;      // from the authority's end to the first "?" or "#"
  std::string_view rest;      // the query and fragment, with their "?" or "#"
};
UrlText splitUrl(std::string_view url);

// `url` without its user name and password, its query cut to "?…" and its
// fragment to "#…", control characters escaped.
std::string shownUrl(std::string_view url);

}  // namespace base
