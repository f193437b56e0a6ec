#include "agent/install_agent_initialization.h"

#include <dirent.h>
#include <sys/stat.h>

#include "agent/install_agent_unpacking.h"
#include "download/install_agent_url.h"
#include "cache/cache_directory.h"
#include "cache/cache_privacy.h"
#include "env/directories.h"
#include "base/owned_handles.h"
#include "env/paths.h"
#include "base/build_constants.h"

namespace agent {
namespace {

using base::kPathSeparator;

constexpr mode_t kPrivateDirectoryMode = 0700;
const std::string kUnpackTool = "unzip";
const std::string kShippedArchivePrefix = "InstallAgent_";
const std::string kShippedArchiveSuffix = ".zip";
const std::string kInitializationFailedMessage =
    "Failed to initialize the install agent.";

bool isShippedArchiveName(const std::string& name) {
  return name.size() >= kShippedArchivePrefix.size() + kShippedArchiveSuffix.size() &&
         name.starts_with(kShippedArchivePrefix) &&
         name.ends_with(kShippedArchiveSuffix);
}

std::string fromShippedArchive(const std::string& archive,
                               const std::string& workDirectory,
                               base::MessageSink sink) {
  if (unzipInstallAgent(archive, workDirectory, kUnpackTool, sink))
    return installAgentScriptPath(workDirectory);
  sink(kInitializationFailedMessage, true);
  return "";
}

// Checked before anything is created or probed, and again once the levels
// exist, so that nothing planted in between is used.
bool prepareCache(const std::string& agentDirectory, base::MessageSink sink,
                  cache::CacheLock& cacheLock) {
  if (!cache::checkCachePrivacy(sink)) return false;
  env::makeDirectories(agentDirectory, kPrivateDirectoryMode);
  if (!cache::checkCachePrivacy(sink)) return false;
  std::string cacheDirectory = cache::cacheDirectory();
  if (cacheLock.open(cacheDirectory) == cache::CacheLock::Open::kNotPrivate) {
    sink(cache::cacheNotPrivateMessage(cacheDirectory + base::kCacheLockFileName),
         true);
    return false;
  }
  return true;
}

std::string fromCache(const std::string& workDirectory, const std::string& url,
                      base::MessageSink sink, cache::CacheLock& cacheLock) {
  const std::string agentDirectory = cache::cachedInstallAgentDirectoryPath();
  if (!prepareCache(agentDirectory, sink, cacheLock)) return "";

  std::string archive = workDirectory + kPathSeparator +
                        base::kInstallAgentArchiveName;
  if (!download::downloadInstallAgent(archive, url, sink, cacheLock)) return "";
  std::string cached = cache::cachedInstallAgentDir();
  if (!cached.empty()) return installAgentScriptPath(cached);

  // The unpacking tool makes new directories by the umask; made here, the
  // agent directory stays private whatever the umask.
  mkdir(agentDirectory.c_str(), kPrivateDirectoryMode);
  if (!unzipInstallAgent(archive, agentDirectory, kUnpackTool, sink)) {
    // A partly unpacked agent must not be started by a later run.
    env::removeTree(agentDirectory);
    sink(kInitializationFailedMessage, true);
    return "";
  }
  if (!cacheLock.share(sink)) return "";
  return installAgentScriptPath(agentDirectory);
}

}  // namespace

std::string installAgentScriptPath(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += kPathSeparator;
  return path + base::kInstallScriptName;
}

std::string shippedAgentArchive(const std::string& workDirectory) {
  std::string candidate = env::agentArchivePath(workDirectory);
  struct stat status {};
  if (stat(candidate.c_str(), &status) == 0) return candidate;

  std::string directory = env::directoryPart(candidate);
  base::OwnedDirectory listing(opendir(directory.c_str()));
  if (!listing) return "";
  while (const dirent* entry = readdir(listing.get())) {
    if (isShippedArchiveName(entry->d_name))
      return directory + kPathSeparator + entry->d_name;
  }
  return "";
}

std::string initializeInstallAgent(const std::string& workDirectory,
                                   const std::string& url,
                                   base::MessageSink sink,
                                   cache::CacheLock& cacheLock) {
  std::string shipped = shippedAgentArchive(workDirectory);
  if (!shipped.empty()) return fromShippedArchive(shipped, workDirectory, sink);
  return fromCache(workDirectory, url, sink, cacheLock);
}

}  // namespace agent
