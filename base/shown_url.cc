#include "base/shown_url.h"

#include <algorithm>

#include "base/escaped_text.h"

namespace base {
namespace {

// One pass: the user information and what follows a "?" or "#" go.
std::string withoutSecrets(std::string_view url) {
  // A "://" after a "/", "?", "#" or "@" ends no scheme: it is part of what
  // follows the authority, or of the user information.
  const size_t schemeEnd = url.find("://");
  const bool hasScheme =
      schemeEnd != std::string_view::npos && url.find_first_of("/?#@") > schemeEnd;
  const size_t authorityStart = hasScheme ? schemeEnd + 3 : 0;
  // The authority ends where the path, query or fragment begins; an "@"
  // after that belongs to them, as in a path like "/pkg@1.2/agent.zip".
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // A password may itself hold an unencoded "@": all up to the last one goes.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view rest = url.substr(authorityEnd);
  const size_t cut = rest.find_first_of("?#");
  std::string shown(url.substr(0, authorityStart));
  shown += authority;
  shown += rest.substr(0, cut);
  if (cut != std::string_view::npos) shown += rest[cut] == '?' ? "?…" : "#…";
  return shown;
}

}  // namespace

std::string shownUrl(std::string_view url) {
  // What is left of a malformed URL may read as a URL with user information
  // of its own ("a@b://user:pw@host"): passes go on until nothing changes,
  // each shorter than the last.
  std::string shown = withoutSecrets(url);
  for (std::string next = withoutSecrets(shown); next != shown; next = withoutSecrets(shown))
    shown = std::move(next);
  return escapeControlCharacters(shown);
}

}  // namespace base
