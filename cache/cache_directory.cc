#include "cache/cache_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "base/build_constants.h"

namespace cache {

std::string cacheDirectory() {
  const char* home = getenv("HOME");
  std::string root = home != nullptr ? home : "";
  if (root.empty()) root = "/tmp";
  if (root.back() != '/') root += base::kPathSeparator;
  return root + base::kCacheSubPath;
}

std::string cachedInstallAgentDirectoryPath() {
  return cacheDirectory() + base::kInstallAgentDirectoryName;
}

std::string cachedInstallAgentDir() {
  std::string directory =
      cachedInstallAgentDirectoryPath() + base::kPathSeparator;
  struct stat status {};
  if (stat((directory + base::kInstallScriptName).c_str(), &status) != 0)
    return "";
  return directory;
}

}  // namespace cache
