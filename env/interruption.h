// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM end a run
// cleanly instead of at once: the handlers only record the signal, each
// step notices it and gives up, the run cleans up, and the process finally
// ends by that same signal so that the calling shell sees it. SIGPIPE is
// ignored.
#pragma once

#include <chrono>
#include <functional>

namespace env {

// Records those signals from now on, ignores SIGPIPE and puts SIGCHLD back
// to its default (waiting for our children needs it). Blocking calls are interrupted
// (no SA_RESTART) so that a wait for a lock notices them.
void installInterruptionHandlers();

// The recorded signal, or 0 when none arrived.
int interruptionSignal();
inline bool interrupted() { return interruptionSignal() != 0; }

// Calls `attempt` until it returns true, pausing between tries. A signal
// ends the wait at once, also one that arrives just before a pause: the
// signals are blocked except while pausing. False when interrupted.
bool retryUntilInterrupted(const std::function<bool()>& attempt,
                           std::chrono::milliseconds pause);

// Ends the process by the recorded signal, with its default action.
[[noreturn]] void endByInterruption();

// For tests: forget a recorded signal.
void clearInterruption();

}  // namespace env
