// The cached agent counts as current when `.validatestring` matches the
// server's ETag line; the other records are read the same way. The file
// lies in the user's cache, so its content is whatever was left there: it
// must match exactly its own first line, never anything else, and never
// past the record size limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_directory.h"
#include "cache/validator_store.h"
#include "fuzz_support.h"

namespace {

using fuzz::require;

// Mirrors the reader's limit: a larger file is no record.
constexpr size_t kLargestRecord = size_t{64} * 1024;

std::string directoryPath;

void removeDirectory() {
  std::string file = directoryPath + "/" + cache::kValidateStringFileName;
  ::unlink(file.c_str());
  ::rmdir(directoryPath.c_str());
}

// A directory of the current user for the record; under TMPDIR, so that a
// run that is killed leaves it in the caller's scratch space.
int cacheDirectory() {
  static int fd = [] {
    const char* parent = std::getenv("TMPDIR");
    std::string pattern =
        std::string(parent && *parent ? parent : "/tmp") + "/validator-store-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::harnessBroken("mkdtemp");
    directoryPath = pattern;
    std::atexit(removeDirectory);
    int opened = ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) fuzz::harnessBroken("open the cache directory");
    return opened;
  }();
  return fd;
}

void writeRecord(int directory, const uint8_t* data, size_t size) {
  int fd = ::openat(directory, cache::kValidateStringFileName.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fuzz::harnessBroken("write the record");
  fuzz::writeAll(fd, data, size);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int directory = cacheDirectory();
  writeRecord(directory, data, size);
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string firstLine(content.substr(0, content.find('\n')));
  bool readable = size <= kLargestRecord;

  // A line a server could send, as the seeds hold it.
  const std::string fixed = "ETag: \"5f3a9c-2d1e0b7\"\r";
  require(cache::isRecordCurrent(directory, cache::kValidateStringFileName, fixed) == (readable && firstLine == fixed),
          "a fixed ETag line matched other than by the record's first line");

  require(cache::isRecordCurrent(directory, cache::kValidateStringFileName, firstLine) == (readable && !firstLine.empty()),
          "the record's own first line does not match it");

  // Near misses: one byte more or less, and the whole text with its line
  // feed, must not match.
  require(!cache::isRecordCurrent(directory, cache::kValidateStringFileName, firstLine + "\""), "a longer string matched");
  if (!firstLine.empty())
    require(!cache::isRecordCurrent(directory, cache::kValidateStringFileName, firstLine.substr(0, firstLine.size() - 1)),
            "a shorter string matched");
  if (firstLine.size() < content.size())
    require(!cache::isRecordCurrent(directory, cache::kValidateStringFileName, std::string(content)),
            "text past the first line took part in the match");

  require(!cache::isRecordCurrent(directory, cache::kValidateStringFileName, ""), "an empty string matched");

  // The general record readers go through the same reading of the file.
  const std::string& name = cache::kValidateStringFileName;
  std::optional<std::string> record = cache::readRecord(directory, name);
  require(readable ? record == firstLine : !record,
          "the record read is not the file's first line, or not refused past the limit");
  require(cache::isRecordCurrent(directory, name, firstLine) == (readable && !firstLine.empty()),
          "the record does not match its own first line");
  return 0;
}
