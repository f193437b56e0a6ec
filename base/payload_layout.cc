#include "base/payload_layout.h"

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

}  // namespace base
