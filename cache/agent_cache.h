// The per-user agent cache as one object (layout: cache_directory.h).
//
// It is opened and checked once: the root is walked from "/" (see
// env/directory_trust.h), every level from `.vexora` down is opened
// below the one above it, never through a link, and must belong to the user
// alone; later steps work through those descriptors, and the one path handed
// to another program (the agent's entry script) is checked to still lead to
// them right before. Runs of one user coordinate through the lock: shared
// while an agent is used, exclusive while it is replaced. A replacement is
// unpacked beside the agent, moved into place whole, and only then recorded,
// so that after a crash at any point the cache holds the old agent with its
// record, no agent, or the new agent with its record; never a partial agent
// that counts as current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/message_sink.h"
#include "base/status.h"
#include "cache/cache_lock.h"
#include "cache/private_directory.h"

namespace cache {

// What a cached agent is known by.
struct AgentRecord {
  std::string validateString;  // the ETag line it came with; empty: none
  std::string keyId;           // the key that vouched for it; empty: none
  // The URL it came from; empty: not compared. The braces let a record
  // be written without it.
  std::string source{};
  // When the signature that vouched for it was made, seconds since the
  // epoch as text; empty: not known.
  std::string signedAt{};
  // "GET" when its server refused HEAD, so that later runs ask with a GET
  // at once; empty: HEAD.
  std::string probeMethod{};
};

// The claim on downloading the agent of one URL (AgentCache::decide): while
// it lives, other runs that need the same agent wait for it, within the
// bound; it is released when it goes, whichever way the run goes on.
class DownloadClaim {
 public:
  DownloadClaim() = default;
  explicit DownloadClaim(CacheLock* lock) : lock_(lock) {}
  DownloadClaim(DownloadClaim&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  DownloadClaim& operator=(DownloadClaim&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  ~DownloadClaim() { release(); }

  void release() {
    if (lock_ != nullptr) lock_->release();
    lock_ = nullptr;
  }

 private:
  CacheLock* lock_ = nullptr;
};

// What a run does about the agent its server offers now.
struct CacheDecision {
  enum class Kind {
    // The agent in place is that agent: `script` runs it, the cache's lock
    // held shared so that nobody replaces it meanwhile.
    kCurrent,
    // Download it, verify it, then AgentCache::installVerified; `claim`
    // keeps other runs that need the same agent waiting for this one.
    kDownload,
    // Other runs keep the cache past the bound: download it, verify it,
    // and installVerified unpacks a copy of this run's own.
    kOwnCopy,
  };
  Kind kind = Kind::kOwnCopy;
  std::string script;
  DownloadClaim claim;
};

class AgentCache {
 public:
  // Opens the cache, making missing levels (mode 0700), checks every level
  // and record file, and opens the lock. Fails with the refusal the user
  // reads.
  base::Status open();

  // What to do about the agent `wanted` (the server's ETag line, the
  // vendor's key id, the URL): run the one in place, or download it into
  // the cache or for a copy of this run's own. A run that needs a new
  // agent takes the download claim of its URL first, then asks again: the
  // run that held the claim may have installed that very agent. Holds no
  // lock on return but for kCurrent, so that a slow download keeps no other
  // run from the cache. A cache that cannot take a new agent (a read-only
  // file system) fails here, before any download.
  base::Status decide(const AgentRecord& wanted, base::MessageSink sink,
                      CacheDecision* decision);

  // Makes the downloaded and verified `archive`, which `record` describes,
  // ready to run and gives its entry script: into the cache after
  // kDownload (an agent another run installed meanwhile is kept), else, or
  // when other runs' agents keep the cache past the bound, as a copy in the
  // run's private `workDirectory` (`archiveName`: the archive for the user,
  // its URL). An agent signed earlier than one of its key accepted before
  // is refused either way. The decision's claim goes with it.
  base::Status installVerified(const std::string& archive, const AgentRecord& record,
                               const std::string& workDirectory, base::MessageSink sink,
                               CacheDecision decision, std::string* script);

  // Handed to the agent, so that the lock lasts as long as it runs.
  int lockDescriptor() const { return lock_.descriptor(); }

  // The steps decide and installVerified take, each with tests of its own.

  // The lock, as in CacheLock: fails only when a signal ended the wait.
  base::Status own(base::MessageSink sink) { return lock_.own(sink); }
  void releaseLock() { lock_.release(); }

  // Whether an agent is in place whose record matches: the validate string
  // (never an empty one) and, when `wanted` names them, the key id and the
  // source. Installers of every vendor share the cache, and two servers can
  // send the same ETag for different agents.
  bool isCurrent(const AgentRecord& wanted);

  // The record of the agent in place when it came from `source` under the
  // key `keyId` (compared as isCurrent does); an empty record otherwise.
  // Read without the lock: a hint for what to ask the server, which
  // isCurrent confirms once the answer is in.
  AgentRecord recordFor(const std::string& keyId, const std::string& source) const;

  // Runs that need the same new agent download it once: the download lock
  // of its URL `source`, apart from the lock running agents hold, goes to
  // one of them at a time. Waits at most cacheWaitBound() for it;
  // `*claimed` false means another run still downloads after that, and
  // this one goes on without it. Never call it with the cache lock held:
  // the holder may be waiting for that. Fails with the refusal the user
  // reads when the lock file is not a regular file of the user.
  base::Status claimDownload(const std::string& source, base::MessageSink sink, bool* claimed);

  // Makes the agent in the archive, which `record` describes, the one in
  // place and returns with the lock held shared: takes the lock
  // exclusively (another run may have installed that very agent meanwhile:
  // then it is kept), replaces the agent, and shares the lock again. An
  // agent signed by the same key as the one in place but earlier (or at no
  // known time, when that one's is known) is refused before anything is
  // unpacked: a server must not take users back to an older agent. When
  // other runs' agents keep the cache longer than cacheWaitBound(), nothing
  // is changed, no lock is held and `*installed` is false: the caller runs
  // the agent from a copy of its own (the same refusal of an older agent
  // applies to it).
  base::Status install(const std::string& archive, const AgentRecord& record,
                       base::MessageSink sink, bool* installed);

  // Replaces the agent, with the lock held exclusively: unpacks the
  // archive beside the current one, checks that it has its entry script,
  // moves it into place and records it. On failure the cache holds what it
  // held before, or no agent.
  base::Status replaceAgent(const std::string& archive, const AgentRecord& record);

  // The entry script of the agent in place, once the path is checked to
  // lead to the directories that were checked.
  base::Status agentScriptPath(std::string* script);

  // The cache directory's path, ending in "/".
  const std::string& directory() const { return directory_; }

 private:
  base::Status share(base::MessageSink sink) { return lock_.share(sink); }
  // Shares the lock unless another run keeps it exclusively (a replacement
  // that does not end: a run stopped with Ctrl-Z, a hung file system) for
  // longer than cacheWaitBound(); `*shared` false: the cache is not to be
  // used by this run.
  base::Status shareWithin(base::MessageSink sink, bool* shared) {
    return lock_.shareWithin(cacheWaitBound(), sink, shared);
  }
  // Refuses an agent signed earlier than the latest one of the same key
  // this cache accepted, whichever agent is in place now, as install does.
  // A record of those times that cannot be read refuses too: forgetting it
  // would switch the protection off. Needs no lock: each record file is
  // replaced whole. For a run that goes on with an agent of its own.
  base::Status checkNotOlder(const AgentRecord& record) const;
  // Whether a new agent could be put in place: the cache directory can be
  // written to. Fails as a level that cannot be made does.
  base::Status checkReplaceable() const;
  int directoryFd() const { return levels_.back().fd.get(); }
  // isCurrent without keeping the agent's directory: `*found` receives it.
  bool matches(const AgentRecord& wanted, CheckedDirectory* found) const;
  base::Status refusal(const std::string& path, Privacy privacy) const;
  base::Status checkRecordFiles() const;
  // The latest signing time accepted for `keyId`; nothing when none is
  // known. Fails when a record of it cannot be read.
  base::Status latestSigningTime(const std::string& keyId, std::optional<int64_t>* latest) const;
  // Keeps `seconds` as the latest signing time of `keyId` unless a later
  // one is kept already; with the lock held exclusively.
  base::Status rememberSigningTime(const std::string& keyId, int64_t seconds);
  void removeLeftovers();
  bool stillLeadsHere();

  std::string root_;
  std::string resolvedRoot_;  // root_ as walked: every link resolved
  dev_t rootDevice_ = 0;
  ino_t rootInode_ = 0;
  std::string directory_;
  std::vector<CheckedDirectory> levels_;  // `.vexora` down to the platform
  CheckedDirectory agent_;                // `installagent`, once known current
  CacheLock lock_;
  CacheLock downloadLock_;
};

// Whether an unpacked agent may run: the directory it runs from (`path`
// in the lines) is still the user's alone, whatever its archive's entries
// said, and its entry script is a regular file inside it, not a link that
// could lead to a file no signature covered.
base::Status checkUnpackedAgent(int agentDirectory, const std::string& path);

}  // namespace cache
