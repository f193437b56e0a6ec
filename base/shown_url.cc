#include "base/shown_url.h"

#include <algorithm>
#include <cctype>

#include "base/escaped_text.h"

namespace base {
namespace {

// The length of a scheme and the separator after it: a letter, then
// letters, digits, "+", "-" or ".", a ":", and one or more slashes or
// backslashes. 0 when `url` starts with no such thing ("host:8080/x",
// "user:password@host").
size_t schemeLength(std::string_view url) {
  if (url.empty() || std::isalpha(static_cast<unsigned char>(url.front())) == 0) return 0;
  size_t at = 1;
  while (at < url.size() && (std::isalnum(static_cast<unsigned char>(url[at])) != 0 ||
                             url[at] == '+' || url[at] == '-' || url[at] == '.'))
    ++at;
  if (at >= url.size() || url[at] != ':') return 0;
  const size_t slashes = url.find_first_not_of("/\\", at + 1);
  const size_t end = slashes == std::string_view::npos ? url.size() : slashes;
  return end > at + 1 ? end : 0;
}

// One pass: the user information and what follows a "?" or "#" go.
std::string withoutSecrets(std::string_view url) {
  const UrlText parts = splitUrl(url);
  std::string shown(parts.scheme);
  shown += parts.hostPort;
  shown += parts.path;
  if (!parts.rest.empty()) shown += parts.rest.front() == '?' ? "?…" : "#…";
  return shown;
}

}  // namespace

UrlText splitUrl(std::string_view url) {
  UrlText parts;
  parts.scheme = url.substr(0, schemeLength(url));
  url.remove_prefix(parts.scheme.size());
  // The authority ends where the path, query or fragment begins; an "@"
  // after that belongs to them, as in a path like "/pkg@1.2/agent.zip".
  const size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, authorityEnd);
  // A password may itself hold an unencoded "@": all up to the last one goes.
  const size_t at = authority.rfind('@');
  const size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  parts.userInfo = authority.substr(0, hostStart);
  parts.hostPort = authority.substr(hostStart);
  url.remove_prefix(authorityEnd);
  const size_t restStart = std::min(url.find_first_of("?#"), url.size());
  parts.path = url.substr(0, restStart);
  parts.rest = url.substr(restStart);
  return parts;
}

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
