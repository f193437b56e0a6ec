#include "env/early_writeback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/owned_handles.h"
#include "env/directories.h"

namespace env {
namespace {

using Submitted = std::map<std::pair<dev_t, ino_t>, off_t>;

// Between looks; a large tree is looked through less often, so that the
// looking never costs more than a tenth of the time it saves.
constexpr std::chrono::milliseconds kShortestPause{100};
constexpr int kLookCostShare = 10;
// Deeper levels are left to the flush; an archive's paths are short.
constexpr int kDeepestLevel = 64;

void submitFile(int directory, const std::string& name, const struct stat& status,
                Submitted* submitted) {
  off_t& done = (*submitted)[{status.st_dev, status.st_ino}];
  if (status.st_size <= done) return;
  // O_NONBLOCK: what stands there may have become a FIFO since the look.
  base::Fd file(openat(directory, name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return;
  if (sync_file_range(file.get(), done, status.st_size - done, SYNC_FILE_RANGE_WRITE) == 0)
    done = status.st_size;
}

void submitLevel(int directory, int level, Submitted* submitted) {
  for (const std::string& name : entryNames(directory)) {
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      submitFile(directory, name, status, submitted);
    } else if (S_ISDIR(status.st_mode) && level < kDeepestLevel) {
      base::Fd below(openat(directory, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (below.valid()) submitLevel(below.get(), level + 1, submitted);
    }
  }
}

}  // namespace

void EarlyWriteback::submitGrowth(int directory, Submitted* submitted) {
  submitLevel(directory, 0, submitted);
}

EarlyWriteback::EarlyWriteback(int directory) {
  // Close-on-exec: the agent may start while the thread holds it.
  base::Fd own(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return;
  // The thread starts with every signal blocked and keeps them so.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([this, fd = own.get()] { run(fd); });
    own.release();
  } catch (const std::system_error&) {
    // No thread: the flush afterwards does all the work, as it would anyway.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

EarlyWriteback::~EarlyWriteback() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void EarlyWriteback::run(int directory) {
  base::Fd owned(directory);
  Submitted submitted;
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::milliseconds pause = kShortestPause;
  while (!wake_.wait_for(lock, pause, [this] { return stopping_; })) {
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    submitGrowth(owned.get(), &submitted);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    pause = std::max(kShortestPause, took * kLookCostShare);
    lock.lock();
  }
}

}  // namespace env
