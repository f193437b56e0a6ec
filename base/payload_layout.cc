#include "base/payload_layout.h"

#include <algorithm>

#include "base/shown_url.h"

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
  const UrlText parts = splitUrl(agentUrl);
  std::string url(agentUrl.substr(0, agentUrl.size() - parts.rest.size()));
  // Without a path the URL names the server's root: ".minisig" right after
  // the host would name another host, and take the URL's credentials and
  // query there.
  if (parts.path.empty() && !parts.hostPort.empty()) url += "/";
  url += ".minisig";
  url += parts.rest;
  return url;
}

}  // namespace base
