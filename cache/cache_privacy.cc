/*
 * Walks the cache's directories from the top down and reports the first entry that fails the test
 * of kind, owner or write bits. cacheLevels() rebuilds the path of each level, examine() judges
 * one path, and firstNonPrivateCacheEntry() stops at the first bad or missing level.
 * checkCachePrivacy() turns that answer into a message and a bool. Nothing is kept between calls,
 * so each one reads the file system afresh.
 */
#include "cache/cache_privacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cache/cache_directory.h"
#include "base/build_constants.h"

namespace cache {
namespace {

using base::kPathSeparator;

enum class Existence { kMissing, kPrivate, kNotPrivate };

Existence examine(const std::string& path, bool mustBeDirectory) {
  struct stat status {};
  // lstat judges a link itself, so even a link to a private directory has the wrong kind.
  if (lstat(path.c_str(), &status) != 0) return Existence::kMissing;
  bool rightKind = mustBeDirectory ? S_ISDIR(status.st_mode)
                                   : S_ISREG(status.st_mode);
  if (!rightKind || status.st_uid != geteuid()) return Existence::kNotPrivate;
  // Mode 0770 leaves 0020 under this mask and fails; 0755 leaves 0 and passes.
  if (mustBeDirectory && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Existence::kNotPrivate;
  return Existence::kPrivate;
}

// The cache's own levels, top down, as the program forms them.
std::vector<std::string> cacheLevels() {
  std::string cache = cacheDirectory();
  std::string root = cache.substr(0, cache.size() - base::kCacheSubPath.size());
  std::vector<std::string> levels;
  // No separator is added here: the root must still end with its own.
  std::string level = root + base::kProductDirectoryName;
  levels.push_back(level);
  for (const std::string* name :
       {&base::kCacheDirectoryName, &base::kReleaseTag,
        &base::kPlatformTag, &base::kInstallAgentDirectoryName}) {
    level += kPathSeparator + *name;
    levels.push_back(level);
  }
  return levels;
}

}  // namespace

std::string firstNonPrivateCacheEntry() {
  std::vector<std::string> levels = cacheLevels();
  for (size_t i = 0; i < levels.size(); ++i) {
    Existence existence = examine(levels[i], true);
    if (existence == Existence::kNotPrivate) return levels[i];
    // Nothing can exist below a missing level, so the walk ends without a complaint.
    if (existence == Existence::kMissing) return "";
    // The files live in the cache directory, the level above installagent.
    if (i + 2 == levels.size()) {
      // With five levels i is 3 here, so a bad file is reported before a bad installagent, which
      // is level 4.
      for (const std::string* name :
           {&base::kValidateStringFileName, &base::kCacheLockFileName}) {
        std::string file = levels[i] + kPathSeparator + *name;
        if (examine(file, false) == Existence::kNotPrivate) return file;
      }
    }
  }
  return "";
}

std::string cacheNotPrivateMessage(const std::string& path) {
  return "Error: The install agent cache " + path +
         " is not private to the current user. Remove it and rerun the "
         "installer.";
}

bool checkCachePrivacy(base::MessageSink sink) {
  std::string entry = firstNonPrivateCacheEntry();
  if (entry.empty()) return true;
  sink(cacheNotPrivateMessage(entry), true);
  return false;
}

}  // namespace cache
