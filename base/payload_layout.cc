#include "base/payload_layout.h"

#include <algorithm>

namespace base {

std::string unpackedEntryName(std::string_view entryName) {
  std::string result;
  size_t start = 0;
  while (start <= entryName.size()) {
    size_t slash = entryName.find('/', start);
    if (slash == std::string_view::npos) slash = entryName.size();
    const std::string_view part = entryName.substr(start, slash - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!result.empty()) result += '/';
      result += part;
    }
    start = slash + 1;
  }
  return result;
}

bool isShippedAgentName(std::string_view entryName) {
  const std::string name = unpackedEntryName(entryName);
  if (name == kInstallAgentArchiveName) return true;
  constexpr std::string_view kPrefix = "InstallAgent_";
  constexpr std::string_view kSuffix = ".zip";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && name.find('/') == std::string::npos;
}

std::string signatureUrl(std::string_view agentUrl) {
  // The path ends at the first "?" or "#" after the authority; a "?" or "#"
  // cannot stand in the scheme or the host.
  const size_t authority = agentUrl.find("://");
  const size_t from = authority == std::string_view::npos ? 0 : authority + 3;
  const size_t pathEnd = std::min(agentUrl.find_first_of("?#", from), agentUrl.size());
  std::string url(agentUrl.substr(0, pathEnd));
  url += ".minisig";
  url += agentUrl.substr(pathEnd);
  return url;
}

}  // namespace base
