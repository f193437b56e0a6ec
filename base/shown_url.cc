#include "base/shown_url.h"

#include <algorithm>

#include "base/escaped_text.h"

namespace base {

std::string shownUrl(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  // The authority ends where the path, query or fragment begins; an "@"
  // after that belongs to them, as in a path like "/pkg@1.2/agent.zip".
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // A password may itself hold an unencoded "@": all up to the last one goes.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view rest = url.substr(authorityEnd);
  const size_t cut = rest.find_first_of("?#");
  std::string hidden;
  if (cut != std::string_view::npos) hidden = rest[cut] == '?' ? "?…" : "#…";
  std::string shown(url.substr(0, authorityStart));
  shown += authority;
  shown += rest.substr(0, cut);
  return escapeControlCharacters(shown) + hidden;
}

}  // namespace base
