#include "env/payload_extraction.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "tests/support/message_capture.h"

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

TEST(PayloadExtraction, ExitCodesZeroAndOneSucceedOthersSayWhatToDo) {
  struct Case {
    int rawStatus;
    int result;
    Lines messages;
  } cases[] = {
      {0, 0, {}},
      {1 << 8, 0, {}},  // unzip's warning about the bytes before the archive
      {2 << 8, kPayloadExtractionFailed, {base::kDamagedInstallerMessage}},
      {9 << 8, kPayloadExtractionFailed, {base::kDamagedInstallerMessage}},
      {51 << 8, kPayloadExtractionFailed, {base::kDamagedInstallerMessage}},
      {kProgramNotFoundStatus, kPayloadExtractionFailed, {base::kUnzipNotFoundMessage}},
      {SIGKILL, kPayloadExtractionFailed, {}},
      {-1, kPayloadExtractionFailed, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judgePayloadExtraction(c.rawStatus, testsupport::captureMessage), c.result)
        << c.rawStatus;
    EXPECT_EQ(testsupport::takeCapturedMessages(), c.messages) << c.rawStatus;
  }
}

TEST(PayloadExtraction, AProgramWithoutPayloadIsDamaged) {
  // This test binary carries no archive: unzip finds no end record and
  // says so; its lines reach the sink before ours.
  EXPECT_EQ(extractPayload("/nonexistent-destination", testsupport::captureMessage),
            kPayloadExtractionFailed);
  Lines messages = testsupport::takeCapturedMessages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), base::kDamagedInstallerMessage);
}

}  // namespace
}  // namespace env
