#include "cache/agent_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "cache/cache_directory.h"
#include "cache/validator_store.h"
#include "env/agent_archive_unpacking.h"
#include "env/directories.h"
#include "env/directory_trust.h"

namespace cache {
namespace {

using base::Status;

constexpr mode_t kPrivateDirectoryMode = 0700;

const std::string& agentName() { return kInstallAgentDirectoryName; }

// The root may be a link (a home directory often is); it is the user's own
// choice, unlike the levels below it.
base::Fd openRoot(const std::string& root) {
  return base::Fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string> entryNames(int directory) {
  std::vector<std::string> names;
  base::Fd listingFd(dup(directory));
  if (!listingFd.valid()) return names;
  base::OwnedDirectory listing(fdopendir(listingFd.get()));
  if (!listing) return names;
  listingFd.release();
  while (const dirent* entry = readdir(listing.get())) names.emplace_back(entry->d_name);
  return names;
}

std::string ownDescriptorPath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

bool hasEntryScript(int agentDirectory) {
  struct stat script {};
  return fstatat(agentDirectory, base::kInstallScriptName.c_str(), &script,
                 AT_SYMLINK_NOFOLLOW) == 0;
}

Status unusable(const std::string& path, int error) {
  return Status::failure(base::cacheUnusableMessage(path, base::errorText(error)));
}

Status refusalOf(const std::string& path, Privacy privacy) {
  return Status::failure(privacy == Privacy::kForeign ? base::cacheTakenMessage(path)
                                                      : base::cacheNotPrivateMessage(path));
}

// Unpacks the archive into the new directory `name` below `parent` (whose
// path is `parentPath`, ending in "/") and checks that it holds an entry
// script. On failure nothing of it stays.
Status unpackChecked(int parent, const std::string& parentPath, const std::string& name,
                     const std::string& archive, CheckedDirectory* unpacked) {
  if (mkdirat(parent, name.c_str(), kPrivateDirectoryMode) != 0)
    return unusable(parentPath + name, errno);
  // Private whatever the umask; should that fail, the check below finds
  // the directory not private.
  std::ignore = fchmodat(parent, name.c_str(), kPrivateDirectoryMode, 0);
  *unpacked = openPrivateDirectory(parent, name);
  if (unpacked->privacy != Privacy::kPrivate) {
    env::removeTreeAt(parent, name);
    return refusalOf(parentPath + name, unpacked->privacy);
  }
  // The unpacking program writes into the very directory we made, by a
  // name that no rename can redirect.
  Status status = env::unpackAgentArchive(archive, ownDescriptorPath(unpacked->fd.get()));
  if (status.ok() && !hasEntryScript(unpacked->fd.get()))
    status = Status::failure(base::kAgentWithoutScriptMessage);
  if (!status.ok()) env::removeTreeAt(parent, name);
  return status;
}

}  // namespace

Status AgentCache::refusal(const std::string& path, Privacy privacy) const {
  return refusalOf(path, privacy);
}

Status AgentCache::open() {
  root_ = cacheRoot();
  base::Fd root = openRoot(root_);
  if (!root.valid() && errno == ENOENT) {
    // A missing home directory is made as the cache's levels are.
    env::makeDirectories(root_, kPrivateDirectoryMode);
    root = openRoot(root_);
  }
  if (!root.valid()) return unusable(root_, errno);
  // Whoever may rename entries in the root or above could swap the whole
  // tree between a check and the agent's start.
  if (const auto untrusted = env::firstDirectoryOthersControl(root_))
    return Status::failure(base::cacheRootUntrustedMessage(*untrusted));
  std::string path = base::joinPath(root_, "");
  int parent = root.get();
  levels_.clear();
  for (const std::string& name : cacheLevelNames()) {
    path += name;
    CheckedDirectory level = openOrMakePrivateDirectory(parent, name);
    if (level.privacy != Privacy::kPrivate) return refusal(path, level.privacy);
    levels_.push_back(std::move(level));
    parent = levels_.back().fd.get();
    path += base::kPathSeparator;
  }
  directory_ = path;
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  if (agent.privacy != Privacy::kPrivate && agent.privacy != Privacy::kMissing)
    return refusal(directory_ + agentName(), agent.privacy);
  Status status = checkRecordFiles();
  if (!status.ok()) return status;
  if (!lock_.open(directoryFd()))
    return refusal(directory_ + kCacheLockFileName, Privacy::kNotPrivate);
  return Status::success();
}

Status AgentCache::checkRecordFiles() const {
  for (const std::string* name : {&kValidateStringFileName, &kKeyIdFileName, &kSourceFileName}) {
    base::Fd fd(openat(directoryFd(), name->c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() ? !isPrivateFile(fd.get()) : errno != ENOENT)
      return refusal(directory_ + *name, Privacy::kNotPrivate);
  }
  return Status::success();
}

bool AgentCache::isCurrent(const AgentRecord& wanted) {
  if (wanted.validateString.empty()) return false;
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  if (agent.privacy != Privacy::kPrivate || !hasEntryScript(agent.fd.get())) return false;
  if (!isRecordCurrent(directoryFd(), kValidateStringFileName, wanted.validateString))
    return false;
  if (!wanted.keyId.empty() && !isRecordCurrent(directoryFd(), kKeyIdFileName, wanted.keyId))
    return false;
  // Caches from before sources were recorded have none; their agents stay
  // usable as they were.
  const std::optional<std::string> source = readRecord(directoryFd(), kSourceFileName);
  if (!wanted.source.empty() && source && *source != wanted.source) return false;
  agent_ = std::move(agent);
  return true;
}

void AgentCache::removeLeftovers() {
  for (const std::string& name : entryNames(directoryFd())) {
    if (name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix) ||
        name == kValidateStringFileName + kUnfinishedSuffix ||
        name == kKeyIdFileName + kUnfinishedSuffix || name == kSourceFileName + kUnfinishedSuffix)
      env::removeTreeAt(directoryFd(), name);
  }
}

Status AgentCache::replaceAgent(const std::string& archive, const AgentRecord& record) {
  const int cache = directoryFd();
  // Leftovers of runs that died mid-way; nobody else replaces while we
  // hold the lock exclusively.
  removeLeftovers();
  const std::string suffix = std::to_string(getpid());
  const std::string staging = kStagingPrefix + suffix;
  CheckedDirectory unpacked;
  Status status = unpackChecked(cache, directory_, staging, archive, &unpacked);
  if (!status.ok()) return status;
  // On disk before it counts: after a power loss the agent in place must
  // not be made of empty files. Exactly what unzip wrote is flushed: not
  // the downloaded archive, nor other programs' data on this file system.
  if (const int error = env::syncTree(unpacked.fd.get()); error != 0) {
    env::removeTreeAt(cache, staging);
    return unusable(directory_ + staging, error);
  }

  // The old record goes first: from here until the new one is written no
  // agent counts as current, so a crash in between means a new download,
  // never an agent run under another archive's record.
  if (!removeRecordFile(cache, kValidateStringFileName) ||
      !removeRecordFile(cache, kKeyIdFileName) || !removeRecordFile(cache, kSourceFileName)) {
    // Taken before the clean-up, which sets errno of its own.
    const int error = errno;
    env::removeTreeAt(cache, staging);
    return unusable(directory_ + kValidateStringFileName, error);
  }
  fsync(cache);
  const std::string retired = kRetiredPrefix + suffix;
  if ((renameat(cache, agentName().c_str(), cache, retired.c_str()) != 0 && errno != ENOENT) ||
      renameat(cache, staging.c_str(), cache, agentName().c_str()) != 0) {
    const int error = errno;
    env::removeTreeAt(cache, staging);
    return unusable(directory_ + agentName(), error);
  }
  fsync(cache);
  // The validate string last: it is what makes the agent count as current.
  if (!record.keyId.empty()) replaceRecordFile(cache, kKeyIdFileName, record.keyId);
  if (!record.source.empty()) replaceRecordFile(cache, kSourceFileName, record.source);
  if (!record.validateString.empty())
    replaceRecordFile(cache, kValidateStringFileName, record.validateString);
  env::removeTreeAt(cache, retired);
  agent_ = std::move(unpacked);
  return Status::success();
}

Status AgentCache::claimDownload(const std::string& source, base::MessageSink sink,
                                 bool* claimed) {
  *claimed = false;
  const std::string name = downloadLockFileName(source);
  if (!downloadLock_.open(directoryFd(), name))
    return refusal(directory_ + name, Privacy::kNotPrivate);
  if (lock_.waitAnnounced()) downloadLock_.markWaitAnnounced();
  Status status = downloadLock_.ownWithin(cacheWaitBound(), sink, claimed);
  if (downloadLock_.waitAnnounced()) lock_.markWaitAnnounced();
  return status;
}

Status AgentCache::install(const std::string& archive, const AgentRecord& record,
                          base::MessageSink sink, bool* installed) {
  *installed = false;
  if (downloadLock_.waitAnnounced()) lock_.markWaitAnnounced();
  // Another run's agent, or something it left running, may keep the cache
  // for good: it is left to them, never replaced under them.
  bool owned = false;
  Status status = lock_.ownWithin(cacheWaitBound(), sink, &owned);
  if (!status.ok() || !owned) return status;
  if (!isCurrent(record)) status = replaceAgent(archive, record);
  if (!status.ok()) return status;
  status = share(sink);
  *installed = status.ok();
  return status;
}

bool AgentCache::stillLeadsHere() {
  base::Fd current = openRoot(root_);
  if (!current.valid()) return false;
  for (size_t i = 0; i < levels_.size(); ++i) {
    const std::string& name = cacheLevelNames()[i];
    if (!isSameDirectory(current.get(), name, levels_[i])) return false;
    current = base::Fd(
        openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.valid()) return false;
  }
  return isSameDirectory(current.get(), agentName(), agent_);
}

Status AgentCache::agentScriptPath(std::string* script) {
  // The entry script is handed to the shell by name; every level of that
  // name must still be the one checked, or another user has swapped it.
  if (!stillLeadsHere()) return refusal(directory_ + agentName(), Privacy::kNotPrivate);
  *script = base::joinPath(directory_ + agentName(), base::kInstallScriptName);
  return Status::success();
}

Status unpackPrivateAgent(const std::string& archive, const std::string& directory,
                          std::string* script) {
  base::Fd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return unusable(directory, errno);
  const std::string parentPath = base::joinPath(directory, "");
  // Left by an earlier run only where the work directory outlives runs
  // (the program's own, in test mode).
  env::removeTreeAt(parent.get(), agentName());
  CheckedDirectory unpacked;
  Status status = unpackChecked(parent.get(), parentPath, agentName(), archive, &unpacked);
  if (!status.ok()) return status;
  *script = base::joinPath(parentPath + agentName(), base::kInstallScriptName);
  return Status::success();
}

}  // namespace cache
