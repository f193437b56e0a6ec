#include "cache/cache_directory.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/owned_handles.h"

namespace cache {
namespace {

bool isDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string downloadLockFileName(const std::string& source) {
  // FNV-1a: stable across runs and builds, which is all a lock name needs.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : source) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ULL;
  }
  std::string name = kDownloadLockPrefix;
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(hash >> shift) & 0xf];
  return name;
}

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

const std::vector<std::string>& recordFileNames() {
  static const std::vector<std::string> names = {kValidateStringFileName, kKeyIdFileName,
                                                 kSourceFileName, kSignedAtFileName,
                                                 kProbeMethodFileName};
  return names;
}

const std::vector<std::string>& allRecordFileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = recordFileNames();
    all.push_back(kSigningTimesFileName);
    return all;
  }();
  return names;
}

}  // namespace cache
