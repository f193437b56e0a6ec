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

}  // namespace

Status AgentCache::refusal(const std::string& path, Privacy privacy) const {
  return Status::failure(privacy == Privacy::kForeign ? base::cacheTakenMessage(path)
                                                      : base::cacheNotPrivateMessage(path));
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
  if (mkdirat(cache, staging.c_str(), kPrivateDirectoryMode) != 0)
    return unusable(directory_ + staging, errno);
  // Private whatever the umask; should that fail, the check below finds
  // the directory not private.
  std::ignore = fchmodat(cache, staging.c_str(), kPrivateDirectoryMode, 0);
  CheckedDirectory unpacked = openPrivateDirectory(cache, staging);
  if (unpacked.privacy != Privacy::kPrivate) {
    env::removeTreeAt(cache, staging);
    return refusal(directory_ + staging, unpacked.privacy);
  }
  // The unpacking program writes into the very directory we made, by a
  // name that no rename can redirect.
  Status status = env::unpackAgentArchive(
      {archive, record.source.empty() ? archive : record.source,
       ownDescriptorPath(unpacked.fd.get()), directory_ + staging, directory_,
       base::kMoreRoomInHomeAdvice});
  if (status.ok() && !hasEntryScript(unpacked.fd.get()))
    status = Status::failure(base::kAgentWithoutScriptMessage);
  if (!status.ok()) {
    env::removeTreeAt(cache, staging);
    return status;
  }
  // On disk before it counts: after a power loss the agent in place must
  // not be made of empty files.
  syncfs(unpacked.fd.get());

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

Status AgentCache::install(const std::string& archive, const AgentRecord& record,
                          base::MessageSink sink) {
  Status status = own(sink);
  if (status.ok() && !isCurrent(record)) status = replaceAgent(archive, record);
  if (!status.ok()) return status;
  return share(sink);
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

}  // namespace cache
