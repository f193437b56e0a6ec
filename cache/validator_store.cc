#include "cache/validator_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/owned_handles.h"
#include "cache/cache_directory.h"
#include "cache/private_directory.h"

namespace cache {
namespace {

// Far beyond any record, long URLs included; a larger file cannot be read
// whole, and a record that cannot be read whole vouches for nothing.
constexpr size_t kLargestRecord = size_t{64} * 1024;

// The record file whole, or nothing when it is missing, not ours, or
// unreadable.
bool readWhole(int cacheDirectory, const std::string& name, std::string* content) {
  base::Fd fd(openat(cacheDirectory, name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || !isPrivateFile(fd.get())) return false;
  content->clear();
  char buffer[512];
  for (;;) {
    ssize_t length = read(fd.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return false;
    if (length == 0) break;
    content->append(buffer, static_cast<size_t>(length));
    if (content->size() > kLargestRecord) return false;
  }
  return true;
}

bool readFirstLine(int cacheDirectory, const std::string& name, std::string* line) {
  if (!readWhole(cacheDirectory, name, line)) return false;
  line->resize(std::min(line->size(), line->find('\n')));
  return true;
}

bool writeAll(int fd, const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    ssize_t length = write(fd, content.data() + written, content.size() - written);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return false;
    written += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace

bool isRecordCurrent(int cacheDirectory, const std::string& name, const std::string& text) {
  std::string stored;
  return !text.empty() && readFirstLine(cacheDirectory, name, &stored) && stored == text;
}

bool replaceRecordFile(int cacheDirectory, const std::string& name,
                       const std::string& content) {
  const std::string unfinished = name + kUnfinishedSuffix;
  // Only the run holding the cache exclusively writes records, so a fixed
  // temporary name cannot clash; one left by a killed run is replaced.
  unlinkat(cacheDirectory, unfinished.c_str(), 0);
  base::Fd fd(openat(cacheDirectory, unfinished.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  bool written = writeAll(fd.get(), content) && fsync(fd.get()) == 0 && fd.close() == 0;
  if (!written || renameat(cacheDirectory, unfinished.c_str(), cacheDirectory,
                           name.c_str()) != 0) {
    unlinkat(cacheDirectory, unfinished.c_str(), 0);
    return false;
  }
  return fsync(cacheDirectory) == 0;
}

std::optional<std::string> readRecord(int cacheDirectory, const std::string& name) {
  std::string line;
  if (!readFirstLine(cacheDirectory, name, &line)) return std::nullopt;
  return line;
}

std::optional<std::string> readRecordText(int cacheDirectory, const std::string& name) {
  std::string content;
  if (!readWhole(cacheDirectory, name, &content)) return std::nullopt;
  return content;
}

bool isRecordMissing(int cacheDirectory, const std::string& name) {
  struct stat status {};
  return fstatat(cacheDirectory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

bool removeRecordFile(int cacheDirectory, const std::string& name) {
  return unlinkat(cacheDirectory, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace cache
