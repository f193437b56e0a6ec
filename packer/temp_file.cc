#include "packer/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <vector>

#include "base/path_text.h"

namespace packer {
namespace {

// The path a signal handler removes: a fixed buffer, since the handler may
// call only async-signal-safe functions, and a flag set once it is whole.
char pendingPath[PATH_MAX];
volatile sig_atomic_t havePending = 0;

void setPending(const std::string& path) {
  havePending = 0;
  if (path.size() >= sizeof pendingPath) return;
  path.copy(pendingPath, path.size());
  pendingPath[path.size()] = '\0';
  havePending = 1;
}

void removePendingAndEnd(int signalNumber) {
  if (havePending) ::unlink(pendingPath);
  (void)std::signal(signalNumber, SIG_DFL);
  (void)std::raise(signalNumber);
}

}  // namespace

void removeTempFileOnSignals() {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    (void)std::signal(signalNumber, removePendingAndEnd);
}

TempFile::TempFile(TempFile&& other) noexcept { *this = std::move(other); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    what_ = std::move(other.what_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  fd_.reset();
  if (!path_.empty()) {
    havePending = 0;
    ::unlink(path_.c_str());
  }
  path_.clear();
}

Status TempFile::createBeside(const std::string& target, std::string what,
                              TempFile* file) {
  struct stat info;
  if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return Status::fromErrno("write", what, EISDIR);
  std::string pattern = base::directoryOf(target) + "/.pack-installer.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Status::fromErrno("write", what, errno);
  TempFile created;
  created.fd_.reset(fd);
  created.path_ = name.data();
  setPending(created.path_);
  created.target_ = target;
  created.what_ = std::move(what);
  *file = std::move(created);
  return Status::success();
}

Status TempFile::commit(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0)
    return Status::fromErrno("write", what_, errno);
  // A failed close can be the only report of a failed write.
  if (int error = fd_.close(); error != 0)
    return Status::fromErrno("write", what_, error);
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return Status::fromErrno("write", what_, errno);
  // A signal before this finds the name gone; removing it fails harmlessly.
  havePending = 0;
  path_.clear();
  return Status::success();
}

}  // namespace packer
