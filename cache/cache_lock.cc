#include "cache/cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/messages.h"
#include "cache/private_directory.h"
#include "env/interruption.h"
#include "cache/cache_directory.h"

namespace cache {
namespace {

constexpr std::chrono::milliseconds kLockRetryInterval{50};

}  // namespace

bool CacheLock::open(int cacheDirectory, int* error) {
  if (error != nullptr) *error = 0;
  base::Fd fd(openat(cacheDirectory, kCacheLockFileName.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() && (errno == EROFS || errno == EACCES)) {
    const int writeError = errno;
    fd = base::Fd(openat(cacheDirectory, kCacheLockFileName.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
      if (error != nullptr) *error = writeError;
      return false;
    }
  } else if (!fd.valid() && (errno == ENOSPC || errno == EDQUOT)) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (!fd.valid() || !isPrivateFile(fd.get())) return false;
  fd_ = std::move(fd);
  return true;
}

base::Status CacheLock::share(base::MessageSink sink) {
  return acquire(Held::kShared, sink);
}

base::Status CacheLock::own(base::MessageSink sink) {
  return acquire(Held::kExclusive, sink);
}

void CacheLock::release() {
  if (fd_.valid() && held_ != Held::kNone) flock(fd_.get(), LOCK_UN);
  held_ = Held::kNone;
}

base::Status CacheLock::acquire(Held wanted, base::MessageSink sink) {
  if (!fd_.valid()) return base::Status::failed();
  if (held_ == wanted) return base::Status::success();
  // flock converts a held lock by dropping it first, so others may get in
  // between: the caller decides again after gaining the lock.
  const int operation = (wanted == Held::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  // A file system without locks leaves the run uncoordinated, as before
  // locks existed, rather than failing it.
  bool unavailable = false;
  auto tryLock = [&] {
    if (flock(fd_.get(), operation) == 0) return true;
    unavailable = errno != EWOULDBLOCK;
    return unavailable;
  };
  if (!tryLock()) {
    if (!waitAnnounced_) {
      sink(base::kCacheLockWaitMessage, true);
      waitAnnounced_ = true;
    }
    // Polled rather than blocking in flock, so that a signal can never
    // slip in just before the wait and leave the run waiting through it.
    if (!env::retryUntilInterrupted(tryLock, kLockRetryInterval))
      return base::Status::interrupted();
  }
  if (!unavailable) held_ = wanted;
  return base::Status::success();
}

}  // namespace cache
