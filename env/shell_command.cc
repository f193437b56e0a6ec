#include "env/shell_command.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace env {

int runShellCommand(const std::string& commandLine) {
  // The child starts with default dispositions for the signals we catch
  // (exec resets caught ones) and with an empty signal mask.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  posix_spawnattr_setsigmask(&attributes, &emptyMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  const char* arguments[] = {"sh", "-c", commandLine.c_str(), nullptr};
  pid_t child = -1;
  int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes,
                            const_cast<char* const*>(arguments), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace env
