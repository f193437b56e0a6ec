#include "base/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

using Lines = std::vector<std::string>;

TEST(StatusTest, AFailureSaysWhatHappenedAndEachLevelAbove) {
  EXPECT_TRUE(Status::success().ok());
  EXPECT_FALSE(Status::failure("").ok());
  EXPECT_EQ(Status::failure("").lines(), Lines{"unknown error"});
  EXPECT_EQ(Status::fromErrno("read", "bundle /x", ENOENT).message(),
            "cannot read bundle /x: No such file or directory");

  EXPECT_EQ(Status::failure("cause").summarize("summary").explain("why").lines(),
            (Lines{"why", "cause", "summary"}));
  EXPECT_EQ(Status::failed().summarize("only the caller's").lines(),
            Lines{"only the caller's"});
  EXPECT_FALSE(Status::failed().ok());
}

// Nothing is added to success, and a run the user ended says nothing.
TEST(StatusTest, SuccessAndInterruptionTakeNoLines) {
  Status success = Status::success().summarize("x").explain("y");
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.lines(), Lines{});
  Status interrupted = Status::interrupted().summarize("x");
  EXPECT_FALSE(interrupted.ok());
  EXPECT_TRUE(interrupted.wasInterrupted());
  EXPECT_EQ(interrupted.lines(), Lines{});
  EXPECT_EQ(interrupted.message(), "");
}

}  // namespace
}  // namespace base
