/*
 * Runs short commands through runShellCommand and checks their raw wait statuses and signal
 * handling, then passes such statuses to judgePayloadExtraction, so that its verdicts can be
 * tested without an archive. The recorded signal is shared by the process, and the test that
 * causes one clears it at its end.
 */
#include "env/shell_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "env/interruption.h"
#include "env/payload_extraction.h"

namespace env {
namespace {

TEST(RunShellCommand, ReturnsTheRawWaitStatus) {
  EXPECT_EQ(runShellCommand("true"), 0);
  int status = runShellCommand("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The shell does start here and reports the missing command itself, as exit code 127; -1 is left
  // for a shell that could not be started.
  status = runShellCommand("no-such-command-anywhere 2>/dev/null");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  status = runShellCommand("kill -TERM $$");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RunShellCommand, CommandsStartWithDefaultSignalHandling) {
  installInterruptionHandlers();
  // The child must die of SIGINT, not inherit our recording handler.
  int status = runShellCommand("kill -INT $$; sleep 5");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(interrupted());
}

TEST(RunShellCommand, NoticesASignalToTheProgramAndStillWaits) {
  installInterruptionHandlers();
  // The shell signals this process and then goes on. A waitpid broken off with EINTR is repeated,
  // so the exit code still arrives.
  int status = runShellCommand("kill -INT $PPID; sleep 0.2; exit 7");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(interruptionSignal(), SIGINT);
  clearInterruption();
}

TEST(PayloadExtraction, OnlyExitCodesZeroAndOneSucceed) {
  struct Case {
    const char* command;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 0},  // unzip's warning about the bytes before the archive
      {"exit 2", kPayloadExtractionFailed},
      {"exit 50", kPayloadExtractionFailed},   // disk full
      {"exit 51", kPayloadExtractionFailed},   // truncated archive
      {"exit 127", kPayloadExtractionFailed},  // no unzip
      {"kill -KILL $$", kPayloadExtractionFailed},
  };
  // Real commands supply raw statuses: `exit 1` reaches the judge as 256, and the killed shell
  // gives a status without any exit code.
  for (const Case& c : cases)
    EXPECT_EQ(judgePayloadExtraction(runShellCommand(c.command)), c.expected) << c.command;
  // What runShellCommand returns when it has no status to give must count as a failure too.
  EXPECT_EQ(judgePayloadExtraction(-1), kPayloadExtractionFailed);
}

TEST(PayloadExtraction, AProgramWithoutPayloadFails) {
  // This test binary carries no archive: unzip finds no end record.
  EXPECT_EQ(extractPayload("/nonexistent-destination"), kPayloadExtractionFailed);
}

}  // namespace
}  // namespace env
