#include "env/cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/interruption.h"
#include "launcher/build_constants.h"

namespace env {

CacheLock::Open CacheLock::open(const std::string& cacheDirectory) {
  std::string path = cacheDirectory + launcher::kCacheLockFileName;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno == ELOOP ? Open::kNotPrivate : Open::kUnavailable;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return Open::kUnavailable;
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid())
    return Open::kNotPrivate;
  fd_ = std::move(fd);
  return Open::kOpened;
}

bool CacheLock::share(launcher::MessageSink sink) {
  return acquire(Held::kShared, sink);
}

bool CacheLock::own(launcher::MessageSink sink) {
  return acquire(Held::kExclusive, sink);
}

bool CacheLock::acquire(Held wanted, launcher::MessageSink sink) {
  if (!fd_.valid() || held_ == wanted) return true;
  int operation = wanted == Held::kShared ? LOCK_SH : LOCK_EX;
  // Linux converts an exclusive lock to a shared one without letting a
  // waiter in between; the other way round it may, which is why a run
  // decides again after it has gained the exclusive lock.
  if (flock(fd_.get(), operation | LOCK_NB) == 0) {
    held_ = wanted;
    return true;
  }
  // A file system without locks leaves the run uncoordinated, as before
  // locks existed, rather than failing it.
  if (errno != EWOULDBLOCK) return true;
  if (!waitAnnounced_) {
    sink(kCacheLockWaitMessage, true);
    waitAnnounced_ = true;
  }
  for (;;) {
    if (interrupted()) return false;
    if (flock(fd_.get(), operation) == 0) {
      held_ = wanted;
      return true;
    }
    if (errno != EINTR) return true;  // as above
  }
}

}  // namespace env
