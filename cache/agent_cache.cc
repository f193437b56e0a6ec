#include "cache/agent_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/build_constants.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "cache/cache_directory.h"
#include "cache/validator_store.h"
#include "env/directories.h"
#include "env/directory_trust.h"

namespace cache {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;

const std::string& agentName() { return base::kInstallAgentDirectoryName; }

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += base::kPathSeparator;
  return path;
}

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

}  // namespace

bool AgentCache::refuse(const std::string& path, Privacy privacy, base::MessageSink sink) {
  sink(privacy == Privacy::kForeign ? base::cacheTakenMessage(path)
                                    : base::cacheNotPrivateMessage(path),
       true);
  return false;
}

bool AgentCache::open(base::MessageSink sink) {
  root_ = cacheRoot();
  base::Fd root = openRoot(root_);
  if (!root.valid() && errno == ENOENT) {
    // A missing home directory is made as the cache's levels are.
    env::makeDirectories(root_, kPrivateDirectoryMode);
    root = openRoot(root_);
  }
  if (!root.valid()) {
    sink(base::cacheUnusableMessage(root_, base::errorText(errno)), true);
    return false;
  }
  // Whoever may rename entries in the root or above could swap the whole
  // tree between a check and the agent's start.
  const std::string untrusted = env::firstDirectoryOthersControl(root_);
  if (!untrusted.empty()) {
    sink(base::cacheRootUntrustedMessage(untrusted), true);
    return false;
  }
  std::string path = withSlash(root_);
  int parent = root.get();
  levels_.clear();
  for (const std::string& name : cacheLevelNames()) {
    path += name;
    CheckedDirectory level = openOrMakePrivateDirectory(parent, name);
    if (level.privacy != Privacy::kPrivate) return refuse(path, level.privacy, sink);
    levels_.push_back(std::move(level));
    parent = levels_.back().fd.get();
    path += base::kPathSeparator;
  }
  directory_ = path;
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  if (agent.privacy != Privacy::kPrivate && agent.privacy != Privacy::kMissing)
    return refuse(directory_ + agentName(), agent.privacy, sink);
  if (!checkRecordFiles(sink)) return false;
  if (!lock_.open(directoryFd()))
    return refuse(directory_ + base::kCacheLockFileName, Privacy::kNotPrivate, sink);
  return true;
}

bool AgentCache::checkRecordFiles(base::MessageSink sink) {
  for (const std::string* name :
       {&base::kValidateStringFileName, &kKeyIdFileName, &kSourceFileName}) {
    base::Fd fd(openat(directoryFd(), name->c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() ? !isPrivateFile(fd.get()) : errno != ENOENT)
      return refuse(directory_ + *name, Privacy::kNotPrivate, sink);
  }
  return true;
}

bool AgentCache::isCurrent(const AgentRecord& wanted) {
  if (wanted.validateString.empty()) return false;
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  struct stat script {};
  if (agent.privacy != Privacy::kPrivate ||
      fstatat(agent.fd.get(), base::kInstallScriptName.c_str(), &script,
              AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!isValidateStringCurrent(directoryFd(), wanted.validateString)) return false;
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
        name == base::kValidateStringFileName + kUnfinishedSuffix ||
        name == kKeyIdFileName + kUnfinishedSuffix || name == kSourceFileName + kUnfinishedSuffix)
      env::removeTreeAt(directoryFd(), name);
  }
}

bool AgentCache::replaceAgent(const Unpacker& unpack, const AgentRecord& record,
                              base::MessageSink sink) {
  const int cache = directoryFd();
  // Leftovers of runs that died mid-way; nobody else replaces while we
  // hold the lock exclusively.
  removeLeftovers();
  const std::string suffix = std::to_string(getpid());
  const std::string staging = kStagingPrefix + suffix;
  if (mkdirat(cache, staging.c_str(), kPrivateDirectoryMode) != 0) {
    sink(base::cacheUnusableMessage(directory_ + staging, base::errorText(errno)), true);
    return false;
  }
  // Private whatever the umask; should that fail, the check below finds
  // the directory not private.
  std::ignore = fchmodat(cache, staging.c_str(), kPrivateDirectoryMode, 0);
  CheckedDirectory unpacked = openPrivateDirectory(cache, staging);
  if (unpacked.privacy != Privacy::kPrivate) {
    env::removeTreeAt(cache, staging);
    return refuse(directory_ + staging, unpacked.privacy, sink);
  }
  // The unpacking program writes into the very directory we made, by a
  // name that no rename can redirect.
  if (!unpack(ownDescriptorPath(unpacked.fd.get()))) {
    env::removeTreeAt(cache, staging);
    return false;
  }
  struct stat script {};
  if (fstatat(unpacked.fd.get(), base::kInstallScriptName.c_str(), &script,
              AT_SYMLINK_NOFOLLOW) != 0) {
    env::removeTreeAt(cache, staging);
    sink(base::kAgentWithoutScriptMessage, true);
    return false;
  }
  // On disk before it counts: after a power loss the agent in place must
  // not be made of empty files.
  syncfs(unpacked.fd.get());

  // The old record goes first: from here until the new one is written no
  // agent counts as current, so a crash in between means a new download,
  // never an agent run under another archive's record.
  if (!removeRecordFile(cache, base::kValidateStringFileName) ||
      !removeRecordFile(cache, kKeyIdFileName) || !removeRecordFile(cache, kSourceFileName)) {
    // Taken before the clean-up, which sets errno of its own.
    const int error = errno;
    env::removeTreeAt(cache, staging);
    sink(base::cacheUnusableMessage(directory_ + base::kValidateStringFileName,
                                    base::errorText(error)),
         true);
    return false;
  }
  fsync(cache);
  const std::string retired = kRetiredPrefix + suffix;
  if ((renameat(cache, agentName().c_str(), cache, retired.c_str()) != 0 && errno != ENOENT) ||
      renameat(cache, staging.c_str(), cache, agentName().c_str()) != 0) {
    int error = errno;
    env::removeTreeAt(cache, staging);
    sink(base::cacheUnusableMessage(directory_ + agentName(), base::errorText(error)), true);
    return false;
  }
  fsync(cache);
  // The validate string last: it is what makes the agent count as current.
  if (!record.keyId.empty()) replaceRecordFile(cache, kKeyIdFileName, record.keyId);
  if (!record.source.empty()) replaceRecordFile(cache, kSourceFileName, record.source);
  if (!record.validateString.empty())
    replaceRecordFile(cache, base::kValidateStringFileName, record.validateString);
  env::removeTreeAt(cache, retired);
  agent_ = std::move(unpacked);
  return true;
}

bool AgentCache::install(const Unpacker& unpack, const AgentRecord& record,
                         base::MessageSink sink) {
  if (!own(sink)) return false;
  if (!isCurrent(record) && !replaceAgent(unpack, record, sink)) return false;
  return share(sink);
}

bool AgentCache::stillLeadsHere() {
  base::Fd current = openRoot(root_);
  if (!current.valid()) return false;
  for (const CheckedDirectory* level = levels_.data();
       level != levels_.data() + levels_.size(); ++level) {
    const std::string& name = cacheLevelNames()[static_cast<size_t>(level - levels_.data())];
    if (!isSameDirectory(current.get(), name, *level)) return false;
    current = base::Fd(openat(current.get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.valid()) return false;
  }
  return isSameDirectory(current.get(), agentName(), agent_);
}

std::string AgentCache::agentScriptPath(base::MessageSink sink) {
  // The entry script is handed to the shell by name; every level of that
  // name must still be the one checked, or another user has swapped it.
  if (!stillLeadsHere()) {
    refuse(directory_ + agentName(), Privacy::kNotPrivate, sink);
    return "";
  }
  return directory_ + agentName() + base::kPathSeparator + base::kInstallScriptName;
}

}  // namespace cache
