// Coordinates runs of one user that share the cache: an advisory lock on
// the file `.lock` in the cache directory. Runs that only use the cached
// agent hold it shared, so they never wait for one another; a run that
// removes, replaces or unpacks the agent holds it exclusively. The system
// drops the lock of a run that dies, so there is nothing stale to clean.
#pragma once

#include <string>

#include "base/owned_handles.h"
#include "base/message_sink.h"

namespace cache {

inline constexpr const char* kCacheLockWaitMessage =
    "Waiting for another installation to release the install agent cache...";

class CacheLock {
 public:
  enum class Open { kOpened, kUnavailable, kNotPrivate };

  // Opens (creating) the lock file. kUnavailable leaves the lock a no-op,
  // as when the cache cannot be written; the run then fails where it
  // writes. kNotPrivate: the name is taken by a link or a file of another
  // user.
  Open open(const std::string& cacheDirectory);

  // Take the lock, or convert it, waiting as long as it takes; the first
  // wait of the run says so once through the sink. False only when a
  // signal interrupted the wait.
  bool share(base::MessageSink sink);
  bool own(base::MessageSink sink);

  bool owned() const { return held_ == Held::kExclusive; }

 private:
  enum class Held { kNone, kShared, kExclusive };
  bool acquire(Held wanted, base::MessageSink sink);

  base::Fd fd_;
  Held held_ = Held::kNone;
  bool waitAnnounced_ = false;
};

}  // namespace cache
