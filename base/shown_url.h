// URLs as the user reads them. An agent URL may carry credentials: a user
// name and password, or a query string that is one (a presigned storage
// URL's signature). A terminal, a CI log or a support ticket is no place
// for them, so every line that shows a URL shows it through here.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `url` without its user name and password, its query cut to "?…" and its
// fragment to "#…", control characters escaped. Read as text, not parsed:
// a URL that no library accepts loses its secrets all the same.
std::string shownUrl(std::string_view url);

}  // namespace base
