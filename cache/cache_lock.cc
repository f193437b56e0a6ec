#include "cache/cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "base/messages.h"
#include "cache/private_directory.h"
#include "env/directories.h"
#include "env/interruption.h"

namespace cache {
namespace {

constexpr std::chrono::milliseconds kLockRetryInterval{50};

// Whether a descriptor inherited by this process refers to the same file
// as `own`: the one the agent that started this run (an installer that an
// installer's agent runs) was handed, which keeps the lock for that agent.
// Inherited means open without close-on-exec: the program opens every
// descriptor of its own with it, and one that came through exec had to be
// without. Without /proc this is not known: false.
bool alsoOpenedByAncestor(int own) {
  struct stat lockFile {};
  if (fstat(own, &lockFile) != 0) return false;
  base::Fd descriptors(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptors.valid()) return false;
  for (const std::string& name : env::entryNames(descriptors.get())) {
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd == own ||
        fd == descriptors.get())
      continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    struct stat other {};
    if (fstat(fd, &other) == 0 && other.st_dev == lockFile.st_dev &&
        other.st_ino == lockFile.st_ino)
      return true;
  }
  return false;
}

}  // namespace

std::chrono::seconds cacheWaitBound() {
  const char* text = getenv("VX_CACHE_WAIT_TIMEOUT");
  if (text == nullptr) return kDefaultCacheWaitBound;
  const std::string_view value(text);
  long seconds = -1;
  auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || error != std::errc() || stop != value.data() + value.size() ||
      seconds < 0 || seconds > kLongestCacheWaitBound.count())
    return kDefaultCacheWaitBound;
  return std::chrono::seconds(seconds);
}

bool CacheLock::open(int cacheDirectory, const std::string& name, int* error) {
  if (error != nullptr) *error = 0;
  // Read-only: flock needs no more, and the descriptor handed to the agent
  // must not let anything it starts (under another user, say) write there.
  // Without blocking: a FIFO left at the name would hold open() until a
  // writer came, for ever; it is then refused as no file of the user's.
  base::Fd fd(openat(cacheDirectory, name.c_str(),
                     O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid() && (errno == EROFS || errno == EACCES)) {
    const int writeError = errno;
    fd = base::Fd(openat(cacheDirectory, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
      if (error != nullptr) *error = writeError;
      return false;
    }
  } else if (!fd.valid() && base::isNoRoomError(errno)) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (!fd.valid() || !isPrivateFile(fd.get())) return false;
  fd_ = std::move(fd);
  return true;
}

base::Status CacheLock::share(base::MessageSink sink) {
  bool held = false;
  return acquire(Held::kShared, sink, std::nullopt, &held);
}

base::Status CacheLock::own(base::MessageSink sink) {
  bool held = false;
  return acquire(Held::kExclusive, sink, std::nullopt, &held);
}

base::Status CacheLock::ownWithin(std::chrono::milliseconds bound, base::MessageSink sink,
                                  bool* held) {
  return acquire(Held::kExclusive, sink, bound, held);
}

base::Status CacheLock::shareWithin(std::chrono::milliseconds bound, base::MessageSink sink,
                                    bool* held) {
  return acquire(Held::kShared, sink, bound, held);
}

void CacheLock::release() {
  if (fd_.valid() && held_ != Held::kNone) flock(fd_.get(), LOCK_UN);
  held_ = Held::kNone;
}

base::Status CacheLock::acquire(Held wanted, base::MessageSink sink,
                                std::optional<std::chrono::milliseconds> bound, bool* held) {
  *held = false;
  if (!fd_.valid()) return base::Status::failed();
  *held = true;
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
    // The holder is an agent this very run was started by: it waits for
    // us, so waiting for it would only use up the bound.
    if (bound && wanted == Held::kExclusive && alsoOpenedByAncestor(fd_.get())) {
      release();
      *held = false;
      return base::Status::success();
    }
    if (!waitAnnounced_) {
      sink(base::kCacheLockWaitMessage, true);
      waitAnnounced_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound.value_or(kLongestCacheWaitBound);
    bool timedOut = false;
    auto tryUntilDeadline = [&] {
      if (tryLock()) return true;
      timedOut = bound && std::chrono::steady_clock::now() >= deadline;
      return timedOut;
    };
    // Polled rather than blocking in flock, so that a signal can never
    // slip in just before the wait and leave the run waiting through it.
    if (!env::retryUntilInterrupted(tryUntilDeadline, kLockRetryInterval))
      return base::Status::interrupted();
    if (timedOut) {
      // A failed conversion may have dropped what we held.
      release();
      *held = false;
      return base::Status::success();
    }
  }
  if (!unavailable) held_ = wanted;
  return base::Status::success();
}

}  // namespace cache
