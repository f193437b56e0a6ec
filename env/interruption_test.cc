#include "env/interruption.h"

#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
}  // namespace env
