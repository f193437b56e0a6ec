#include "download/transfer_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"

namespace download {
namespace {

struct StallCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
  long seconds;
};

class StallSecondsTest : public ::testing::TestWithParam<StallCase> {};

// A value the program cannot use must not turn the stall guard off or make
// it fire at once; the default stands in.
TEST_P(StallSecondsTest, UsesAPositiveWholeNumberOrTheDefault) {
  const StallCase& row = GetParam();
  testsupport::ScopedEnvironment environment;
  if (row.value)
    environment.set("VX_DOWNLOAD_STALL_TIMEOUT", *row.value);
  else
    environment.unset("VX_DOWNLOAD_STALL_TIMEOUT");
  EXPECT_EQ(stallSeconds(), row.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StallSecondsTest,
    ::testing::Values(StallCase{"Unset", std::nullopt, 60},
                      StallCase{"Empty", "", 60},
                      StallCase{"One", "1", 1},
                      StallCase{"Several", "45", 45},
                      StallCase{"Zero", "0", 60},
                      StallCase{"Negative", "-3", 60},
                      StallCase{"Letters", "abc", 60},
                      StallCase{"TrailingLetters", "5s", 60},
                      StallCase{"TrailingBlank", "5 ", 60},
                      StallCase{"LeadingBlank", " 5", 60},
                      StallCase{"Fraction", "1.5", 60},
                      StallCase{"Overflow", "99999999999999999999999", 60}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; });

}  // namespace
}  // namespace download
