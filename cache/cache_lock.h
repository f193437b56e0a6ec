// Coordinates runs of one user that share the cache: an advisory lock on
// the file `.lock` in the cache directory. Runs that only use the cached
// agent hold it shared, so they never wait for one another; a run that
// removes, replaces or unpacks the agent holds it exclusively. The system
// drops the lock of a run that dies, so there is nothing stale to clean.
//
// The lock handed to a running agent stays with everything the agent
// starts, a helper that outlives it included: all of it may still use the
// agent's files. So no run waits for the cache without bound: a run that
// cannot have it within cacheWaitBound() goes its own way instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/message_sink.h"
#include "base/owned_handles.h"
#include "base/status.h"
#include "cache/cache_directory.h"

namespace cache {

inline constexpr std::chrono::seconds kDefaultCacheWaitBound{60};
inline constexpr std::chrono::seconds kLongestCacheWaitBound{3600};

// How long a run waits for a lock that other runs hold: VX_CACHE_WAIT_TIMEOUT
// seconds, a whole number from 0 to 3600; anything else, or nothing, means
// 60 s, long enough for an ordinary agent of another run to end first.
std::chrono::seconds cacheWaitBound();

class CacheLock {
 public:
  // Opens (creating) the lock file `name` in the cache directory given by
  // its descriptor. False when it cannot be opened or is not a regular file
  // of the user (a link, or another user's file): without the lock nothing
  // keeps another run from replacing the agent under this one. `error`
  // (when given) is then the errno of a lock file that could not be made,
  // 0 for one that is not the user's. An existing lock file on a read-only
  // file system is opened for reading: flock needs no more.
  bool open(int cacheDirectory, const std::string& name = kCacheLockFileName,
            int* error = nullptr);

  // Take the lock, or convert it, waiting as long as it takes; the first
  // wait of the run says so once through the sink. Fails only when a
  // signal interrupted the wait, or without a lock file.
  base::Status share(base::MessageSink sink);
  base::Status own(base::MessageSink sink);
  // Takes the lock exclusively (or shared) unless others keep it longer
  // than `bound`; `*held` tells which. Without a lock file (a file system
  // without locks) it counts as held, as the other operations do.
  base::Status ownWithin(std::chrono::milliseconds bound, base::MessageSink sink, bool* held);
  base::Status shareWithin(std::chrono::milliseconds bound, base::MessageSink sink, bool* held);
  // Lets go of the lock altogether (a long download needs none).
  void release();

  bool owned() const { return held_ == Held::kExclusive; }
  // The lock file's descriptor while a lock is held, else -1: handed to
  // the agent, it keeps the lock held while the agent runs, even if we are
  // killed.
  int descriptor() const { return held_ == Held::kNone ? -1 : fd_.get(); }

  // One run says once that it waits, whichever of its locks it waits for.
  bool waitAnnounced() const { return waitAnnounced_; }
  void markWaitAnnounced() { waitAnnounced_ = true; }

 private:
  enum class Held { kNone, kShared, kExclusive };
  // Without a bound it waits as long as it takes; `*held` is false only
  // when the bound passed.
  base::Status acquire(Held wanted, base::MessageSink sink,
                       std::optional<std::chrono::milliseconds> bound, bool* held);

  base::Fd fd_;
  Held held_ = Held::kNone;
  bool waitAnnounced_ = false;
};

}  // namespace cache
