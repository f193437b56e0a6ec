#include "env/interruption.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace env {
namespace {

volatile sig_atomic_t recordedSignal = 0;

// Every signal whose default action would end the run without its cleanup,
// but for those that cannot be caught (SIGKILL) or mean a fault of ours.
constexpr int kInterruptionSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                        SIGUSR1, SIGUSR2, SIGALRM};

void recordSignal(int signalNumber) { recordedSignal = signalNumber; }

}  // namespace

void installInterruptionHandlers() {
  // A closed standard error (`installer 2>&1 | head -1`) is no reason to
  // stop halfway: the write fails, the run goes on and cleans up. Programs
  // we start get the default back (see program_run.cc). signal fails only
  // for a number that is no signal.
  (void)signal(SIGPIPE, SIG_IGN);
  // Whoever started us may ignore SIGCHLD: the kernel then reaps our
  // children itself and the wait for the agent fails (ECHILD) as
  // though they had not run. Programs we start inherit the default too.
  (void)signal(SIGCHLD, SIG_DFL);
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signalNumber : kInterruptionSignals) {
    // A signal ignored by whoever started us (nohup) stays ignored.
    struct sigaction previous {};
    sigaction(signalNumber, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signalNumber, &action, nullptr);
  }
}

int interruptionSignal() { return recordedSignal; }

void clearInterruption() { recordedSignal = 0; }

bool retryUntilInterrupted(const std::function<bool()>& attempt,
                           std::chrono::milliseconds pause) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signalNumber : kInterruptionSignals) sigaddset(&blocked, signalNumber);
  // The thread's mask: sigprocmask's effect is unspecified once a program
  // has more than one thread.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const timespec interval{
      static_cast<time_t>(pause.count() / 1000),
      static_cast<long>(pause.count() % 1000) * 1000000L};
  bool succeeded = false;
  while (!interrupted()) {
    if ((succeeded = attempt())) break;
    ppoll(nullptr, 0, &interval, &previous);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return succeeded;
}

void endByInterruption() {
  int signalNumber = recordedSignal;
  (void)signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(signalNumber);
  // Only reached if the default action did not end us.
  _exit(128 + signalNumber);
}

}  // namespace env
