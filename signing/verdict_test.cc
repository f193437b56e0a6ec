#include "signing/verdict.h"

#include <gtest/gtest.h>

namespace signing {
namespace {

// Users and the integration tests read these words; they must not drift.
TEST(VerdictTest, ReasonTexts) {
  EXPECT_EQ(reasonText(Verdict::kValid), "");
  EXPECT_EQ(reasonText(Verdict::kMalformed), "the signature file is malformed");
  EXPECT_EQ(reasonText(Verdict::kOtherKey), "it is signed by another key");
  EXPECT_EQ(reasonText(Verdict::kMismatch), "the signature does not match");
  EXPECT_EQ(kNotDownloadedReason, "the signature could not be downloaded");
}

}  // namespace
}  // namespace signing
