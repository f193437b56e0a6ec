#include "cache/agent_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <tuple>
#include <utility>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "base/shown_url.h"
#include "cache/cache_directory.h"
#include "cache/signing_times.h"
#include "cache/validator_store.h"
#include "env/agent_archive_unpacking.h"
#include "env/directories.h"
#include "env/tree_flush.h"
#include "env/directory_trust.h"
#include "env/early_writeback.h"
#include "env/free_space.h"

namespace cache {
namespace {

using base::Status;

constexpr mode_t kPrivateDirectoryMode = 0700;

const std::string& agentName() { return kInstallAgentDirectoryName; }

// The root is walked from "/" without letting the kernel follow a link: a
// link on the way (a home directory often is one) must be the user's or
// root's, as must every directory met, so that nobody else can make the
// path lead elsewhere between the check and the agent's start.
env::TrustWalk walkRoot(const std::string& root) {
  env::TrustWalk walk = env::walkTrustedPath(root);
  if (walk.outcome == env::TrustWalk::Outcome::kUnreachable && walk.error == ENOENT) {
    // A missing home directory is made as the cache's levels are; the
    // last level's own attempt tells why, when it fails.
    std::ignore = env::makeDirectories(root, kPrivateDirectoryMode);
    int makeError = 0;
    if (mkdir(root.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) makeError = errno;
    walk = env::walkTrustedPath(root);
    if (walk.outcome == env::TrustWalk::Outcome::kUnreachable && makeError != 0)
      walk.error = makeError;
  }
  return walk;
}

bool isDirectory(int fd, dev_t device, ino_t inode) {
  struct stat status {};
  return fstatat(fd, "", &status, AT_EMPTY_PATH) == 0 && S_ISDIR(status.st_mode) &&
         status.st_dev == device && status.st_ino == inode;
}

bool hasScriptFile(int agentDirectory) {
  struct stat script {};
  return fstatat(agentDirectory, base::kInstallScriptName.c_str(), &script,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(script.st_mode);
}

Status unusable(const std::string& path, int error) {
  return Status::failure(base::cacheUnusableMessage(path, base::errorText(error)));
}

// A directory as the user writes it: without the separator that ends it,
// except for "/" itself.
std::string shownDirectory(const std::string& path) {
  return base::withoutTrailingSeparators(path);
}

Status cannotCreate(const std::string& directory, int error, int adviceError) {
  const std::string shown = shownDirectory(directory);
  return Status::failure(base::cacheCreateFailedMessage(shown, error))
      .summarize(base::cacheCreateAdvice(shown, adviceError));
}

Status cannotCreate(const std::string& directory, int error) {
  return cannotCreate(directory, error, error);
}

// A full file system: how much room is left there, once our own partial
// files are gone.
Status noRoom(const std::string& directory, int directoryFd,
              const std::string& advice = base::kMoreRoomInHomeAdvice) {
  return Status::failure(base::noRoomMessage(shownDirectory(directory), 0,
                                             env::freeBytesOf(directoryFd).value_or(0), advice));
}


// Root running with the HOME of the user who called sudo.
bool isAnotherUsersHomeForRoot(const std::string& root) {
  struct stat status {};
  return geteuid() == 0 && stat(root.c_str(), &status) == 0 && status.st_uid != 0;
}

Status refusalOf(const std::string& path, Privacy privacy) {
  return Status::failure(privacy == Privacy::kForeign ? base::cacheTakenMessage(path)
                                                      : base::cacheNotPrivateMessage(path));
}

// Where an agent is unpacked: the cache, or a run's own work directory
// (what the user can change about a full file system differs).
enum class UnpackPlace { kCache, kWorkDirectory };

// Unpacks the archive (`archiveName`: as the user knows it, its URL or the
// shipped file's name) into the new directory `name` below `parent` (whose
// path is `parentPath`, ending in "/") and checks that it holds an entry
// script. On failure nothing of it stays.
Status unpackChecked(int parent, const std::string& parentPath, const std::string& name,
                     const std::string& archive, const std::string& archiveName,
                     UnpackPlace place, CheckedDirectory* unpacked,
                     uint64_t* unpackedBytes = nullptr) {
  const std::string& roomAdvice = place == UnpackPlace::kCache ? base::kMoreRoomInHomeAdvice
                                                               : base::kMoreRoomInTmpdirAdvice;
  if (mkdirat(parent, name.c_str(), kPrivateDirectoryMode) != 0) {
    if (base::isNoRoomError(errno)) return noRoom(parentPath, parent, roomAdvice);
    return place == UnpackPlace::kCache ? cannotCreate(parentPath, errno)
                                        : unusable(parentPath + name, errno);
  }
  // Private whatever the umask; should that fail, the check below finds
  // the directory not private.
  std::ignore = fchmodat(parent, name.c_str(), kPrivateDirectoryMode, 0);
  *unpacked = openPrivateDirectory(parent, name);
  if (unpacked->privacy != Privacy::kPrivate) {
    env::removeTreeAt(parent, name);
    return refusalOf(parentPath + name, unpacked->privacy);
  }
  // What goes into the cache is flushed before it counts; its writes start
  // while the extraction still writes, so that the flush finds little left
  // to wait for. A private copy is never flushed.
  std::optional<env::EarlyWriteback> writeback;
  if (place == UnpackPlace::kCache) writeback.emplace(unpacked->fd.get());
  // The extraction writes into the very directory we made, by a name that
  // no rename can redirect.
  Status status = env::unpackAgentArchive({archive, archiveName,
                                           base::descriptorPath(unpacked->fd.get()),
                                           shownDirectory(parentPath), roomAdvice},
                                          unpackedBytes);
  writeback.reset();
  if (status.ok()) status = checkUnpackedAgent(unpacked->fd.get(), parentPath + name);
  if (!status.ok()) env::removeTreeAt(parent, name);
  return status;
}

// An agent of this run's own, for when the cache stays in other runs' use:
// the archive is unpacked into `installagent` in `directory` (the run's
// private work directory) and checked as a replacement in the cache is.
// `archiveName` names it for the user (its URL). `*script` is its entry
// script.
Status unpackPrivateAgent(const std::string& archive, const std::string& archiveName,
                          const std::string& directory, std::string* script) {
  base::Fd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return unusable(directory, errno);
  const std::string parentPath = base::joinPath(directory, "");
  // Left by an earlier run only where the work directory outlives runs
  // (the program's own, in test mode).
  env::removeTreeAt(parent.get(), agentName());
  CheckedDirectory unpacked;
  Status status = unpackChecked(parent.get(), parentPath, agentName(), archive, archiveName,
                                UnpackPlace::kWorkDirectory, &unpacked);
  if (!status.ok()) return status;
  *script = base::joinPath(parentPath + agentName(), base::kInstallScriptName);
  return Status::success();
}

}  // namespace

Status AgentCache::refusal(const std::string& path, Privacy privacy) const {
  return refusalOf(path, privacy);
}

Status AgentCache::open() {
  root_ = cacheRoot();
  env::TrustWalk root = walkRoot(root_);
  // HOME itself is what the user can change, whatever stands there.
  if (root.outcome == env::TrustWalk::Outcome::kUnreachable)
    return cannotCreate(root_, root.error, root.error == ENOTDIR ? 0 : root.error);
  // Whoever may rename entries in the root or above could swap the whole
  // tree between a check and the agent's start.
  if (!root.trusted()) {
    Status refused = Status::failure(base::cacheRootUntrustedMessage(root.entry));
    if (isAnotherUsersHomeForRoot(root_))
      return std::move(refused).explain(base::homeOfAnotherUserMessage(shownDirectory(root_)));
    return refused;
  }
  struct stat rootStatus {};
  if (fstatat(root.directory.get(), "", &rootStatus, AT_EMPTY_PATH) != 0)
    return unusable(root_, errno);
  rootDevice_ = rootStatus.st_dev;
  rootInode_ = rootStatus.st_ino;
  resolvedRoot_ = root.resolvedPath;
  std::string path = base::joinPath(root_, "");
  int parent = root.directory.get();
  levels_.clear();
  for (const std::string& name : cacheLevelNames()) {
    const std::string above = path;
    path += name;
    CheckedDirectory level = openOrMakePrivateDirectory(parent, name);
    if (level.privacy == Privacy::kUnavailable)
      return cannotCreate(level.making ? above : path, level.error);
    if (level.privacy != Privacy::kPrivate) return refusal(path, level.privacy);
    levels_.push_back(std::move(level));
    parent = levels_.back().fd.get();
    path += base::kPathSeparator;
  }
  directory_ = path;
  // An agent we cannot enter is no current agent; replacing it moves it
  // away whole.
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  if (agent.privacy != Privacy::kPrivate && agent.privacy != Privacy::kMissing &&
      agent.privacy != Privacy::kUnavailable)
    return refusal(directory_ + agentName(), agent.privacy);
  Status status = checkRecordFiles();
  if (!status.ok()) return status;
  int lockError = 0;
  if (!lock_.open(directoryFd(), kCacheLockFileName, &lockError)) {
    if (lockError != 0) return cannotCreate(directory_, lockError);
    return refusal(directory_ + kCacheLockFileName, Privacy::kNotPrivate);
  }
  return Status::success();
}

Status AgentCache::checkRecordFiles() const {
  for (const std::string& name : allRecordFileNames()) {
    base::Fd fd(openat(directoryFd(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() ? !isPrivateFile(fd.get()) : errno != ENOENT)
      return refusal(directory_ + name, Privacy::kNotPrivate);
  }
  return Status::success();
}

bool AgentCache::isCurrent(const AgentRecord& wanted) {
  CheckedDirectory agent;
  if (!matches(wanted, &agent)) return false;
  agent_ = std::move(agent);
  return true;
}

AgentRecord AgentCache::recordFor(const std::string& keyId, const std::string& source) const {
  const std::optional<std::string> validateString =
      readRecord(directoryFd(), kValidateStringFileName);
  CheckedDirectory agent;
  if (!validateString || !matches({*validateString, keyId, source}, &agent)) return {};
  return {*validateString, keyId, source, "",
          readRecord(directoryFd(), kProbeMethodFileName).value_or("")};
}

bool AgentCache::matches(const AgentRecord& wanted, CheckedDirectory* found) const {
  if (wanted.validateString.empty()) return false;
  CheckedDirectory agent = openPrivateDirectory(directoryFd(), agentName());
  if (agent.privacy != Privacy::kPrivate || !hasScriptFile(agent.fd.get())) return false;
  if (!isRecordCurrent(directoryFd(), kValidateStringFileName, wanted.validateString))
    return false;
  if (!wanted.keyId.empty() && !isRecordCurrent(directoryFd(), kKeyIdFileName, wanted.keyId))
    return false;
  // Caches from before sources were recorded have none; their agents stay
  // usable as they were.
  const std::optional<std::string> source = readRecord(directoryFd(), kSourceFileName);
  if (!wanted.source.empty() && (source ? *source != wanted.source
                                        : !isRecordMissing(directoryFd(), kSourceFileName)))
    return false;
  *found = std::move(agent);
  return true;
}

void AgentCache::removeLeftovers() {
  const auto isUnfinishedRecord = [](const std::string& name) {
    for (const std::string& record : allRecordFileNames())
      if (name == record + kUnfinishedSuffix) return true;
    return false;
  };
  for (const std::string& name : env::entryNames(directoryFd())) {
    if (name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix) ||
        isUnfinishedRecord(name))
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
  uint64_t unpackedBytes = 0;
  Status status = unpackChecked(cache, directory_, staging, archive,
                                record.source.empty() ? archive : base::shownUrl(record.source),
                                UnpackPlace::kCache, &unpacked, &unpackedBytes);
  if (!status.ok()) return status;
  // On disk before it counts: after a power loss the agent in place must
  // not be made of empty files. With little else unwritten, the whole file
  // system in one commit; beside another program's heavy writing, exactly
  // what was unpacked, never that program's data (env/tree_flush.h).
  if (const int error = env::flushNewTree(unpacked.fd.get(), unpackedBytes); error != 0) {
    env::removeTreeAt(cache, staging);
    return unusable(directory_ + staging, error);
  }

  // Before anything of the old agent goes: from here on the protection
  // knows this key's agent of this time was accepted, whatever happens.
  if (const std::optional<int64_t> signedAt = recordedSeconds(record.signedAt);
      signedAt && !record.keyId.empty()) {
    status = rememberSigningTime(record.keyId, *signedAt);
    if (!status.ok()) {
      env::removeTreeAt(cache, staging);
      return status;
    }
  }

  // The old record goes first: from here until the new one is written no
  // agent counts as current, so a crash in between means a new download,
  // never an agent run under another archive's record.
  for (const std::string& name : recordFileNames()) {
    if (!removeRecordFile(cache, name)) {
      // Taken before the clean-up, which sets errno of its own.
      const int error = errno;
      env::removeTreeAt(cache, staging);
      return unusable(directory_ + name, error);
    }
  }
  if (fsync(cache) != 0) {
    const int error = errno;
    env::removeTreeAt(cache, staging);
    return unusable(directory_, error);
  }
  const std::string retired = kRetiredPrefix + suffix;
  if ((renameat(cache, agentName().c_str(), cache, retired.c_str()) != 0 && errno != ENOENT) ||
      renameat(cache, staging.c_str(), cache, agentName().c_str()) != 0) {
    const int error = errno;
    env::removeTreeAt(cache, staging);
    return unusable(directory_ + agentName(), error);
  }
  // The old agent goes whatever follows: the new one is in its place.
  env::removeTreeAt(cache, retired);
  if (fsync(cache) != 0) return unusable(directory_, errno);
  // The validate string last: it is what makes the agent count as current.
  // A record that cannot be written fails the run; the agent in place then
  // counts as current for nobody, and the next run downloads it again.
  const std::pair<const std::string&, const std::string&> records[] = {
      {kKeyIdFileName, record.keyId},
      {kSourceFileName, record.source},
      {kSignedAtFileName, record.signedAt},
      {kProbeMethodFileName, record.probeMethod},
      {kValidateStringFileName, record.validateString}};
  for (const auto& [name, text] : records) {
    if (!text.empty() && !replaceRecordFile(cache, name, text))
      return unusable(directory_ + name, errno);
  }
  agent_ = std::move(unpacked);
  return Status::success();
}

namespace {

// The per-key record; missing: no time accepted yet.
std::optional<SigningTimes> readSigningTimes(int cache) {
  if (isRecordMissing(cache, kSigningTimesFileName)) return SigningTimes{};
  const std::optional<std::string> text = readRecordText(cache, kSigningTimesFileName);
  return text ? parseSigningTimes(*text) : std::nullopt;
}

}  // namespace

Status AgentCache::latestSigningTime(const std::string& keyId,
                                     std::optional<int64_t>* latest) const {
  *latest = std::nullopt;
  const std::optional<SigningTimes> times = readSigningTimes(directoryFd());
  if (!times)
    return Status::failure(
        base::unreadableSigningTimesMessage(directory_ + kSigningTimesFileName));
  if (const auto kept = times->find(keyId); kept != times->end()) *latest = kept->second;
  // The agent in place records its own, and caches from before the per-key
  // record have only that.
  if (readRecord(directoryFd(), kKeyIdFileName) != keyId ||
      isRecordMissing(directoryFd(), kSignedAtFileName))
    return Status::success();
  const std::optional<std::string> text = readRecord(directoryFd(), kSignedAtFileName);
  const std::optional<int64_t> installed = text ? recordedSeconds(*text) : std::nullopt;
  if (!installed)
    return Status::failure(base::unreadableSigningTimesMessage(directory_ + kSignedAtFileName));
  if (!*latest || *installed > **latest) *latest = installed;
  return Status::success();
}

Status AgentCache::rememberSigningTime(const std::string& keyId, int64_t seconds) {
  std::optional<SigningTimes> times = readSigningTimes(directoryFd());
  if (!times)
    return Status::failure(
        base::unreadableSigningTimesMessage(directory_ + kSigningTimesFileName));
  if (const auto kept = times->find(keyId); kept != times->end() && kept->second >= seconds)
    return Status::success();
  (*times)[keyId] = seconds;
  if (!replaceRecordFile(directoryFd(), kSigningTimesFileName, signingTimesText(*times)))
    return unusable(directory_ + kSigningTimesFileName, errno);
  return Status::success();
}

Status AgentCache::checkNotOlder(const AgentRecord& record) const {
  // Only what the same key signed is ordered: vendors share the cache.
  if (record.keyId.empty()) return Status::success();
  std::optional<int64_t> latest;
  Status status = latestSigningTime(record.keyId, &latest);
  if (!status.ok() || !latest) return status;
  const std::optional<int64_t> offered = recordedSeconds(record.signedAt);
  if (offered && *offered >= *latest) return Status::success();
  return Status::failure(base::olderAgentMessage(record.source, offered, *latest));
}

Status AgentCache::checkReplaceable() const {
  // By the real ids, which a program that is not set-user-ID runs with: the
  // plain system call, which also says EROFS on every kernel.
  if (faccessat(directoryFd(), ".", W_OK, 0) != 0) return cannotCreate(directory_, errno);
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
  if (!status.ok()) return status;
  if (!owned) return checkNotOlder(record);
  if (!isCurrent(record)) {
    status = checkNotOlder(record);
    if (status.ok()) status = replaceAgent(archive, record);
  }
  if (!status.ok()) return status;
  status = share(sink);
  *installed = status.ok();
  return status;
}

Status AgentCache::decide(const AgentRecord& wanted, base::MessageSink sink,
                          CacheDecision* decision) {
  decision->kind = CacheDecision::Kind::kOwnCopy;
  bool shared = false;
  Status status = shareWithin(sink, &shared);
  if (!status.ok() || !shared) return status;
  if (isCurrent(wanted)) {
    decision->kind = CacheDecision::Kind::kCurrent;
    return agentScriptPath(&decision->script);
  }
  // Said before the download, not after it.
  status = checkReplaceable();
  if (!status.ok()) return status;

  // One run downloads a new agent for all that need it; the others wait
  // and decide again with what it recorded. Only runs that need a new
  // agent from this URL ever take that claim, and never while holding the
  // cache's lock: a slow server holds up no run for another agent. Past
  // the bound the other run still downloads, and this one goes on alone.
  releaseLock();
  bool claimed = false;
  status = claimDownload(wanted.source, sink, &claimed);
  if (!status.ok()) return status;
  DownloadClaim claim(&downloadLock_);
  status = shareWithin(sink, &shared);
  if (!status.ok()) return status;
  if (shared && isCurrent(wanted)) {
    decision->kind = CacheDecision::Kind::kCurrent;
    return agentScriptPath(&decision->script);
  }
  // The download needs no cache lock: it goes into the run's own work
  // directory, and a stalling server must not keep other runs out.
  releaseLock();
  if (shared) {
    decision->kind = CacheDecision::Kind::kDownload;
    decision->claim = std::move(claim);
  }
  return Status::success();
}

Status AgentCache::installVerified(const std::string& archive, const AgentRecord& record,
                                   const std::string& workDirectory, base::MessageSink sink,
                                   CacheDecision decision, std::string* script) {
  bool installed = false;
  Status status = decision.kind == CacheDecision::Kind::kDownload
                      ? install(archive, record, sink, &installed)
                      : checkNotOlder(record);
  decision.claim.release();
  if (!status.ok()) return status;
  if (installed) return agentScriptPath(script);
  return unpackPrivateAgent(archive, base::shownUrl(record.source), workDirectory, script);
}

bool AgentCache::stillLeadsHere() {
  // The resolved root names only directories nobody else can replace; the
  // walk again makes sure of that, and that it is still the root checked.
  env::TrustWalk root = env::walkTrustedPath(resolvedRoot_);
  if (!root.trusted() || !isDirectory(root.directory.get(), rootDevice_, rootInode_))
    return false;
  base::Fd current = std::move(root.directory);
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
  // By the walked path, not HOME's text: that is the path just checked,
  // with no link left in it for anyone to re-point.
  std::string directory = base::joinPath(resolvedRoot_, "");
  for (const std::string& name : cacheLevelNames()) directory += name + base::kPathSeparator;
  *script = base::joinPath(directory + agentName(), base::kInstallScriptName);
  return Status::success();
}

Status checkUnpackedAgent(int agentDirectory, const std::string& path) {
  if (!isPrivateDirectory(agentDirectory))
    return Status::failure(base::agentDirectoryNotPrivateMessage(shownDirectory(path)));
  struct stat script {};
  if (fstatat(agentDirectory, base::kInstallScriptName.c_str(), &script,
              AT_SYMLINK_NOFOLLOW) != 0)
    return Status::failure(base::kAgentWithoutScriptMessage);
  if (!S_ISREG(script.st_mode)) return Status::failure(base::kAgentScriptNotFileMessage);
  return Status::success();
}


}  // namespace cache
