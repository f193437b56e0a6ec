// Coordinates runs of one user that share the cache: an advisory lock on
// the file `.lock` in the cache directory. Runs that only use the cached
// agent hold it shared, so they never wait for one another; a run that
// removes, replaces or unpacks the agent holds it exclusively. The system
// drops the lock of a run that dies, so there is nothing stale to clean.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "base/owned_handles.h"
#include "base/status.h"

namespace cache {

class CacheLock {
 public:
  // Opens (creating) the lock file in the cache directory given by its
  // descriptor. False when it cannot be opened or is not a regular file of
  // the user (a link, or another user's file): without the lock nothing
  // keeps another run from replacing the agent under this one. `error`
  // (when given) is then the errno of a lock file that could not be made,
  // 0 for one that is not the user's. An existing lock file on a read-only
  // file system is opened for reading: flock needs no more.
  bool open(int cacheDirectory, int* error = nullptr);

  // Take the lock, or convert it, waiting as long as it takes; the first
  // wait of the run says so once through the sink. Fails only when a
  // signal interrupted the wait, or without a lock file.
  base::Status share(base::MessageSink sink);
  base::Status own(base::MessageSink sink);
  // Lets go of the lock altogether (a long download needs none).
  void release();

  bool owned() const { return held_ == Held::kExclusive; }
  // The lock file's descriptor, -1 when not open: handed to the agent, it
  // keeps the lock held while the agent runs, even if we are killed.
  int descriptor() const { return fd_.get(); }

 private:
  enum class Held { kNone, kShared, kExclusive };
  base::Status acquire(Held wanted, base::MessageSink sink);

  base::Fd fd_;
  Held held_ = Held::kNone;
  bool waitAnnounced_ = false;
};

}  // namespace cache
