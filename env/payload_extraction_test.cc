#include "env/payload_extraction.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "tests/support/test_server.h"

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

// Only the payload's own records say damaged; unzip's exit code alone
// says nothing, and a full disk is never called damage.
TEST(PayloadExtraction, JudgedByTheEntriesAndThePayloadNotByTheExitCode) {
  const std::string kFault = "installer /x/setup: entry bundle.zip: its data is damaged";
  const std::string kNoRoom = "Error: There is not enough free space in /tmp (";
  const std::string kInspected = "inspected";
  struct Case {
    int rawStatus;
    bool allPresent;
    double neededBytes;
    bool payloadIntact;
    Lines lines;  // a line ending in "(" is a prefix; kInspected: success after reading
    bool extracted;
  } cases[] = {
      {0, true, 1, false, {}, true},       // not read at all: no cost on a good run
      {1 << 8, true, 1, false, {}, true},  // the warning about the image before
      {2 << 8, true, 1, true, {kInspected}, true},  // unzip's complaint, the data intact
      {2 << 8, true, 1, false, {kFault, base::kDamagedInstallerMessage}, false},
      {50 << 8, true, 1, true, {kInspected}, true},
      {0, false, 1, true, {kInspected, base::kUnzipLeftPayloadOutMessage}, false},
      // BusyBox's unzip: "short read", exit 1, nothing extracted.
      {1 << 8, false, 1, true, {kInspected, base::kUnzipLeftPayloadOutMessage}, false},
      {0, false, 1, false, {kFault, base::kDamagedInstallerMessage}, false},
      {9 << 8, false, 1, false, {kFault, base::kDamagedInstallerMessage}, false},
      {50 << 8, false, 1, true, {kNoRoom}, false},
      {50 << 8, false, 1, false, {kNoRoom}, false},
      // More than any disk has: full, whatever unzip said.
      {1 << 8, false, 1e30, true, {kNoRoom}, false},
      {kProgramNotFoundStatus, false, 1, true, {base::kUnzipNotFoundMessage}, false},
      {SIGKILL, true, 1, true, {}, false},
      {SIGTERM, false, 1, true, {}, false},
      {-1, true, 1, true, {}, false},
  };
  for (const Case& c : cases) {
    bool inspected = false;
    const base::Status status = judgeExtraction(
        c.rawStatus, c.allPresent, "/tmp", c.neededBytes, [&] {
          inspected = true;
          return c.payloadIntact ? base::Status::success() : base::Status::failure(kFault);
        });
    const std::string label = std::to_string(c.rawStatus) + (c.allPresent ? " all" : " missing");
    EXPECT_EQ(status.ok(), c.extracted) << label;
    Lines expected = c.lines;
    if (!expected.empty() && expected[0] == kInspected) {
      EXPECT_TRUE(inspected) << label;
      expected.erase(expected.begin());
    }
    ASSERT_EQ(status.lines().size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i].ends_with("("))
        EXPECT_TRUE(status.lines()[i].starts_with(expected[i])) << status.lines()[i];
      else
        EXPECT_EQ(status.lines()[i], expected[i]) << label;
    }
  }
}

TEST(PayloadExtraction, EntriesCountOnlyAsRegularFilesOfTheirRecordedSize) {
  testsupport::TemporaryTestDirectory directory;
  testsupport::writeFile(directory / "bundle.zip", "12345");
  testsupport::writeFile(directory / "installAgentURL.txt", "https://x/");
  std::filesystem::create_directory(directory / "sub");
  std::filesystem::create_symlink("bundle.zip", directory / "link");
  const std::string at = directory.path();
  const ExpectedEntry bundle{"bundle.zip", 5};
  const ExpectedEntry url{"installAgentURL.txt", 10};
  EXPECT_TRUE(entriesPresent(at, {}));
  EXPECT_TRUE(entriesPresent(at, {bundle, url}));
  EXPECT_TRUE(entriesPresent(at, {bundle, {"sub/", 0}}));
  EXPECT_FALSE(entriesPresent(at, {bundle, url, {"installAgentPublicKey.txt", 110}}));
  EXPECT_FALSE(entriesPresent(at, {{"bundle.zip", 6}}));  // cut short or grown
  EXPECT_FALSE(entriesPresent(at, {{"link", 5}}));        // not what was packed
  EXPECT_FALSE(entriesPresent(at, {{"sub", 0}}));
  EXPECT_FALSE(entriesPresent(at, {{"bundle.zip/", 0}}));
}

TEST(PayloadExtraction, AProgramWithoutPayloadIsDamaged) {
  // This test binary carries no archive: its own reader says so before
  // unzip ever runs.
  Lines lines;
  const base::Status status = extractPayload(
      "/nonexistent-destination", [&lines](const std::string& line) { lines.push_back(line); });
  ASSERT_EQ(status.lines().size(), 2U);
  EXPECT_NE(status.lines()[0].find("no payload"), std::string::npos) << status.lines()[0];
  EXPECT_EQ(status.lines()[1], base::kDamagedInstallerMessage);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace env
