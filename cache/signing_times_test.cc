/*
 * Pins the record format from both sides. Two tables feed single numbers and whole records to the
 * readers and compare the optional that comes back, so a refusal is told apart from an empty or
 * zero result. A last test writes a map, checks the exact bytes and reads them back.
 */
#include "cache/signing_times.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace cache {
namespace {

// Written by to_string, read back by the same rule: every time that fits a
// signed 64-bit number survives, nothing else is taken as a time.
TEST(SigningTimesTest, SecondsAreReadByTheRuleTheyAreWrittenBy) {
  // The limits stand beside their neighbour: 9223372036854775807 is the largest value and passes,
  // one more is refused, yet the same digits after a minus are the smallest value and pass.
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recordedSeconds(c.text), c.seconds) << c.text;
}

TEST(SigningTimesTest, ARecordIsReadWholeOrNotAtAll) {
  // An empty text is a valid record without keys: the parser's loop does not run, and an empty map
  // comes back instead of nullopt.
  const struct {
    const char* text;
    std::optional<SigningTimes> times;
  } cases[] = {
      {"", SigningTimes{}},
      {"0C0182424AC6F2A5 200\n", SigningTimes{{"0C0182424AC6F2A5", 200}}},
      {"0000000000000001 5\n0C0182424AC6F2A5 9223372036854775807\n",
       SigningTimes{{"0000000000000001", 5}, {"0C0182424AC6F2A5", INT64_MAX}}},
      {"0C0182424AC6F2A5 200", std::nullopt},        // cut short
      {"0c0182424ac6f2a5 200\n", std::nullopt},      // not as key ids are written
      {"0C0182424AC6F2A 200\n", std::nullopt},       // 15 digits
      {"0C0182424AC6F2A5  200\n", std::nullopt},     // two blanks
      {"0C0182424AC6F2A5 200\n\n", std::nullopt},    // an empty line
      {"0C0182424AC6F2A5 1\n0C0182424AC6F2A5 2\n", std::nullopt},
      {"0C0182424AC6F2A5 99999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSigningTimes(c.text), c.times) << c.text;
}

TEST(SigningTimesTest, WrittenTimesReadBackTheSame) {
  // Listed from the highest key to the lowest; the map sorts them, so the text expected below
  // begins with 0000000000000001.
  const SigningTimes times = {{"FFFFFFFFFFFFFFFF", INT64_MIN},
                              {"0C0182424AC6F2A5", INT64_MAX},
                              {"0000000000000001", 0}};
  const std::string text = signingTimesText(times);
  EXPECT_EQ(text,
            "0000000000000001 0\n0C0182424AC6F2A5 9223372036854775807\n"
            "FFFFFFFFFFFFFFFF -9223372036854775808\n");
  EXPECT_EQ(parseSigningTimes(text), times);
}

}  // namespace
}  // namespace cache
