#include "env/payload_extraction.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/messages.h"

namespace env {
namespace {

using Lines = std::vector<std::string>;

const std::string kWarning =
    "warning [/proc/42/exe]:  1054392 extra bytes at beginning or within zipfile";
const std::string kContinuation = "  (attempting to process anyway)";

Lines filtered(const Lines& input) {
  Lines passed;
  {
    ExtraBytesWarningFilter filter("/proc/42/exe",
                                   [&passed](const std::string& line) { passed.push_back(line); });
    for (const std::string& line : input) filter.feed(line);
  }
  return passed;
}

TEST(ExtraBytesWarningFilter, DropsExactlyTheExpectedPairForOurFile) {
  const std::string otherFile =
      "warning [/proc/43/exe]:  1054392 extra bytes at beginning or within zipfile";
  const std::string noNumber =
      "warning [/proc/42/exe]:   extra bytes at beginning or within zipfile";
  struct Case {
    Lines input;
    Lines passed;
  } cases[] = {
      {{kWarning, kContinuation}, {}},
      {{"before", kWarning, kContinuation, "after"}, {"before", "after"}},
      {{kWarning, "something else", kContinuation}, {kWarning, "something else", kContinuation}},
      {{kWarning}, {kWarning}},
      {{kContinuation}, {kContinuation}},
      {{kWarning, kWarning, kContinuation}, {kWarning}},
      {{otherFile, kContinuation}, {otherFile, kContinuation}},
      {{noNumber, kContinuation}, {noNumber, kContinuation}},
      {{kWarning + " ", kContinuation}, {kWarning + " ", kContinuation}},
  };
  for (const Case& c : cases) EXPECT_EQ(filtered(c.input), c.passed);
}

TEST(PayloadExtraction, ExitCodesZeroAndOneSucceedOthersTellWhy) {
  struct Case {
    int rawStatus;
    bool extracted;
    Lines lines;
  } cases[] = {
      {0, true, {}},
      {1 << 8, true, {}},  // the warning about the bytes before
      {2 << 8, false, {base::kDamagedInstallerMessage}},
      {9 << 8, false, {base::kDamagedInstallerMessage}},
      {51 << 8, false, {base::kDamagedInstallerMessage}},
      {kProgramNotFoundStatus, false, {base::kUnzipNotFoundMessage}},
      {SIGKILL, false, {}},
      {-1, false, {}},
  };
  for (const Case& c : cases) {
    const base::Status status = judgePayloadExtraction(c.rawStatus);
    EXPECT_EQ(status.ok(), c.extracted) << c.rawStatus;
    EXPECT_EQ(status.lines(), c.lines) << c.rawStatus;
  }
}

TEST(PayloadExtraction, AProgramWithoutPayloadIsDamaged) {
  // This test binary carries no archive: unzip finds no end record and
  // says so.
  Lines lines;
  const base::Status status = extractPayload(
      "/nonexistent-destination", [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(status.lines(), Lines{base::kDamagedInstallerMessage});
  EXPECT_FALSE(lines.empty());
}

}  // namespace
}  // namespace env
