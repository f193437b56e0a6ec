#include "cache/cache_directory.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owned_handles.h"

namespace cache {
namespace {

bool isDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string homeFromPasswordFile(uid_t uid, const std::string& passwordFile) {
  base::OwnedFile file(fopen(passwordFile.c_str(), "re"));
  if (!file) return "";
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  for (;;) {
    int error = fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return "";
    if (found->pw_uid == uid) return found->pw_dir != nullptr ? found->pw_dir : "";
  }
}

std::string cacheRoot() {
  // A relative HOME would put the cache wherever the run happens to start,
  // a new one in every directory: it counts as unset.
  const char* home = getenv("HOME");
  if (home != nullptr && *home == '/') return home;
  // The shared /tmp is the last resort: anyone can create names there.
  std::string fromPasswordFile = homeFromPasswordFile(geteuid());
  if (fromPasswordFile.starts_with('/') && isDirectory(fromPasswordFile)) return fromPasswordFile;
  return "/tmp";
}

std::string cacheDirectory() {
  std::string root = cacheRoot();
  if (root.back() != '/') root += base::kPathSeparator;
  return root + kCacheSubPath;
}

const std::vector<std::string>& cacheLevelNames() {
  static const std::vector<std::string> names = {
      kProductDirectoryName, kCacheDirectoryName, base::kReleaseTag, base::kPlatformTag};
  return names;
}

}  // namespace cache
