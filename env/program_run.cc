#include "env/program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/owned_handles.h"

namespace env {
namespace {

class SpawnAttributes {
 public:
  SpawnAttributes() {
    valid_ = posix_spawnattr_init(&attributes_) == 0;
    if (!valid_) return;
    // Caught signals are reset by exec anyway; the mask and ignored signals
    // are not: a child started while we block signals must not inherit
    // that, nor our ignoring SIGPIPE.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&attributes_, &emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    if (valid_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool valid() const { return valid_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool valid_ = false;
};

class FileActions {
 public:
  FileActions() { valid_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (valid_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  bool valid() const { return valid_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool valid_ = false;
};

int statusForSpawnError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kProgramNotFoundStatus;
    case EACCES:
    case ENOEXEC:
    case EPERM:
      return kProgramNotExecutableStatus;
    default:
      return -1;
  }
}

// The child's pid, or -1 when none was started; `failureStatus` then holds
// what a shell would have returned for that.
pid_t spawn(const std::vector<std::string>& arguments,
            posix_spawn_file_actions_t* actions, int& failureStatus) {
  failureStatus = -1;
  if (arguments.empty()) return -1;
  SpawnAttributes attributes;
  if (!attributes.valid()) return -1;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int error = posix_spawnp(&child, argv[0], actions, attributes.get(),
                           argv.data(), environ);
  if (error != 0) {
    failureStatus = statusForSpawnError(error);
    return -1;
  }
  return child;
}

int waitFor(pid_t child) {
  int status = 0;
  // EINTR: a signal was recorded; the child got it too and decides.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Hands over every complete line, and a last one without line end.
void readLines(int fd, const LineHandler& onLine) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t length = read(fd, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    pending.append(buffer, static_cast<size_t>(length));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1)
      onLine(pending.substr(start, end - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) onLine(pending);
}

// /dev/null; in a root without /dev, a pipe nobody writes to, which reads
// as empty all the same.
base::Fd emptyInput() {
  base::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.valid()) return null;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return base::Fd();
  base::Fd writeEnd(ends[1]);
  return base::Fd(ends[0]);
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments) {
  int failureStatus = -1;
  pid_t child = spawn(arguments, nullptr, failureStatus);
  if (child < 0) return failureStatus;
  return waitFor(child);
}

int runProgramKeeping(const std::vector<std::string>& arguments, int keepOpen) {
  if (keepOpen < 0) return runProgram(arguments);
  FileActions actions;
  // A dup2 onto itself clears close-on-exec in the child alone.
  if (!actions.valid() ||
      posix_spawn_file_actions_adddup2(actions.get(), keepOpen, keepOpen) != 0)
    return -1;
  int failureStatus = -1;
  pid_t child = spawn(arguments, actions.get(), failureStatus);
  if (child < 0) return failureStatus;
  return waitFor(child);
}

int runProgram(const std::vector<std::string>& arguments,
               const LineHandler& onErrorLine) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  base::Fd readEnd(ends[0]);
  base::Fd writeEnd(ends[1]);
  base::Fd noInput = emptyInput();
  FileActions actions;
  if (!noInput.valid() || !actions.valid() ||
      posix_spawn_file_actions_adddup2(actions.get(), noInput.get(), STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(),
                                       STDERR_FILENO) != 0)
    return -1;
  int failureStatus = -1;
  pid_t child = spawn(arguments, actions.get(), failureStatus);
  // Only the child may hold the write end, so that its exit ends our read.
  writeEnd.reset();
  if (child < 0) return failureStatus;
  readLines(readEnd.get(), onErrorLine);
  return waitFor(child);
}

}  // namespace env
