#include "agent/install_agent_initialization.h"

#include <dirent.h>
#include <sys/stat.h>

#include "agent/install_agent_unpacking.h"
#include "download/install_agent_url.h"
#include "base/build_constants.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/paths.h"

namespace agent {
namespace {

using base::kPathSeparator;

const std::string kUnpackTool = "unzip";
const std::string kShippedArchivePrefix = "InstallAgent_";
const std::string kShippedArchiveSuffix = ".zip";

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
  sink(base::kInitializeAgentFailedMessage, true);
  return "";
}

std::string fromCache(const std::string& workDirectory, const std::string& url,
                      base::MessageSink sink, cache::AgentCache& cache) {
  // Checked before anything is probed: a cache another user can write to
  // would run their agent.
  if (!cache.open(sink)) return "";
  const std::string archive =
      workDirectory + kPathSeparator + base::kInstallAgentArchiveName;
  const download::DownloadResult result =
      download::downloadInstallAgent(archive, url, "", cache, sink);
  using Outcome = download::DownloadResult::Outcome;
  if (result.outcome == Outcome::kFailed) return "";
  if (result.outcome == Outcome::kDownloaded) {
    const auto unpack = [&](const std::string& destination) {
      return unzipInstallAgent(archive, destination, kUnpackTool, sink);
    };
    if (!cache.replaceAgent(unpack, result.record, sink)) {
      sink(base::kInitializeAgentFailedMessage, true);
      return "";
    }
    if (!cache.share(sink)) return "";
  }
  return cache.agentScriptPath(sink);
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
                                   const std::string& url, base::MessageSink sink,
                                   cache::AgentCache& cache) {
  std::string shipped = shippedAgentArchive(workDirectory);
  if (!shipped.empty()) return fromShippedArchive(shipped, workDirectory, sink);
  return fromCache(workDirectory, url, sink, cache);
}

}  // namespace agent
