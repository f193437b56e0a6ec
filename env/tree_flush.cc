#include "env/tree_flush.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/owned_handles.h"
#include "env/directories.h"
#include "env/interruption.h"

namespace env {
namespace {

// Opens the entry `name` of `parent` to flush it. An agent may ship a file
// or directory its owner may not read: it is ours, so it is opened with the
// owner's read (and search) permission lent for the moment.
base::Fd openToSync(int parent, const char* name, bool isDirectory) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0);
  base::Fd fd(openat(parent, name, flags));
  if (fd.valid() || errno != EACCES) return fd;
  struct stat status {};
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != geteuid()) {
    errno = EACCES;
    return fd;
  }
  const mode_t mode = status.st_mode & 07777;
  std::ignore = fchmodat(parent, name, mode | S_IRUSR | (isDirectory ? S_IXUSR : 0), 0);
  fd = base::Fd(openat(parent, name, flags));
  const int error = errno;
  std::ignore = fchmodat(parent, name, mode, 0);
  errno = error;
  return fd;
}

// A file system that cannot flush (EINVAL) keeps nothing unflushed either.
int flushError(int fd) { return fsync(fd) == 0 || errno == EINVAL ? 0 : errno; }


// Runs `flush(i)` for i in [0, count) on up to kFlushThreads threads, so
// that the file system commits many flushes at once rather than one per
// file; the first error stops the others from taking more. Threads take no
// signal: the main thread handles them.
int flushEach(size_t count, const std::function<int(size_t)>& flush) {
  std::atomic<size_t> next{0};
  std::atomic<int> firstError{0};
  const auto work = [&] {
    while (firstError.load() == 0) {
      // A run the user ends takes no more: what was flushed stays so.
      if (interrupted()) {
        int none = 0;
        firstError.compare_exchange_strong(none, EINTR);
        return;
      }
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (const int error = flush(i); error != 0) {
        int none = 0;
        firstError.compare_exchange_strong(none, error);
      }
    }
  };
  std::vector<std::thread> threads;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (size_t i = 1; i < std::min(count, kFlushThreads); ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same work
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  work();
  for (std::thread& thread : threads) thread.join();
  return firstError.load();
}

}  // namespace

int syncTree(int directory) {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  int listingError = 0;
  for (std::string& name : entryNames(directory, &listingError)) {
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISREG(status.st_mode)) {
      files.push_back(std::move(name));
    } else if (S_ISDIR(status.st_mode)) {
      directories.push_back(std::move(name));
    }
  }
  if (listingError != 0) return listingError;
  // The files of one directory at once; directories one after the other,
  // so that only the levels down to the current one are held open.
  int error = flushEach(files.size(), [directory, &files](size_t i) {
    base::Fd file = openToSync(directory, files[i].c_str(), false);
    return file.valid() ? flushError(file.get()) : errno;
  });
  for (size_t i = 0; error == 0 && i < directories.size(); ++i) {
    base::Fd below = openToSync(directory, directories[i].c_str(), true);
    error = below.valid() ? syncTree(below.get()) : errno;
  }
  return error != 0 ? error : flushError(directory);
}

namespace {

// The figure of a "<name>: <number> kB" line of meminfo, when `line` is one.
std::optional<uint64_t> kibibytesOf(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") return std::nullopt;
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  if (error != std::errc() || !line.starts_with(" kB")) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> unwrittenBytes(const char* meminfo) {
  base::OwnedFile file(std::fopen(meminfo, "re"));
  if (!file) return std::nullopt;
  uint64_t total = 0;
  int found = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    for (std::string_view name : {"Dirty", "Writeback"}) {
      if (const std::optional<uint64_t> kib = kibibytesOf(line, name)) {
        total += *kib * 1024;
        ++found;
      }
    }
  }
  if (found != 2) return std::nullopt;
  return total;
}

int flushNewTree(int directory, uint64_t treeBytes) {
  const std::optional<uint64_t> unwritten = unwrittenBytes();
  if (unwritten && *unwritten <= treeBytes + kForeignDirtyLimit)
    return syncfs(directory) == 0 ? 0 : errno;
  return syncTree(directory);
}

}  // namespace env
