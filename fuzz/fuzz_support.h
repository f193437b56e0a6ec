// What the targets share: failing loudly, and files to hand inputs to code
// that reads from a descriptor or a path.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// A broken property is a finding like any sanitizer report: abort, so that
// libFuzzer saves the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

// The harness itself failing (no memory file, no temporary directory) says
// nothing about the code under test; it must not pass for a finding, so it
// exits rather than aborts.
[[noreturn]] inline void harnessBroken(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

inline void writeAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) harnessBroken("write");
    done += static_cast<size_t>(n);
  }
}

// A file in memory, created once and refilled for every input: no disk
// traffic, and nothing left behind when a run is killed. Code that wants a
// path gets /proc/self/fd/<n>, which opens the same file.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) harnessBroken("memfd_create");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void fill(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) harnessBroken("ftruncate");
    writeAll(fd_, data, size);
    // Readers that use the offset must start at the beginning.
    if (::lseek(fd_, 0, SEEK_SET) != 0) harnessBroken("lseek");
  }
  void fill(std::string_view text) {
    fill(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace fuzz
