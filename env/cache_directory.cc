/*
 * Builds the cache paths from HOME, and reports the cached agent's directory only when stat finds
 * its install script.
 */
#include "env/cache_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "launcher/build_constants.h"

namespace env {

std::string cacheDirectory() {
  const char* home = getenv("HOME");
  std::string root = home != nullptr ? home : "";
  // An empty HOME counts as unset; the fallback also keeps back() below from being called on an
  // empty string.
  if (root.empty()) root = "/tmp";
  if (root.back() != '/') root += launcher::kPathSeparator;
  return root + launcher::kCacheSubPath;
}

std::string cachedInstallAgentDirectoryPath() {
  return cacheDirectory() + launcher::kInstallAgentDirectoryName;
}

std::string cachedInstallAgentDir() {
  std::string directory =
      cachedInstallAgentDirectoryPath() + launcher::kPathSeparator;
  struct stat status {};
  if (stat((directory + launcher::kInstallScriptName).c_str(), &status) != 0)
    return "";
  return directory;
}

}  // namespace env
