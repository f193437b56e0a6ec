#include "env/interruption.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace env {
namespace {

using std::chrono::milliseconds;

class RetryUntilInterruptedTest : public ::testing::Test {
 protected:
  void SetUp() override { installInterruptionHandlers(); }
  void TearDown() override { clearInterruption(); }
};

TEST_F(RetryUntilInterruptedTest, RetriesUntilTheAttemptSucceeds) {
  int attempts = 0;
  EXPECT_TRUE(retryUntilInterrupted([&] { return ++attempts == 3; }, milliseconds(1)));
  EXPECT_EQ(attempts, 3);
}

TEST_F(RetryUntilInterruptedTest, ASignalJustBeforeThePauseEndsTheWait) {
  // The signal arrives after the check and before the pause: it must still
  // end the wait instead of being noticed only after a long one.
  int attempts = 0;
  bool succeeded = retryUntilInterrupted(
      [&] {
        ++attempts;
        kill(getpid(), SIGTERM);
        return false;
      },
      milliseconds(60'000));
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(interruptionSignal(), SIGTERM);
}

TEST_F(RetryUntilInterruptedTest, EverySignalThatWouldEndTheRunIsRecordedInstead) {
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    clearInterruption();
    ASSERT_EQ(raise(number), 0);
    EXPECT_EQ(interruptionSignal(), number) << sigdescr_np(number);
  }
  // A write to a closed pipe neither ends the run nor interrupts it.
  clearInterruption();
  ASSERT_EQ(raise(SIGPIPE), 0);
  EXPECT_FALSE(interrupted());
}

}  // namespace
}  // namespace env
