#include "env/payload_extraction.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "env/paths.h"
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
  enum Outcome { kExtracted, kFails, kExtractItself };
  struct Case {
    int rawStatus;
    bool allPresent;
    double neededBytes;
    bool payloadIntact;
    bool inspected;
    Outcome outcome;
    Lines lines;  // of a failure; a line ending in "(" is a prefix
  } cases[] = {
      {0, true, 1, false, false, kExtracted, {}},  // not read at all: no cost on a good run
      {1 << 8, true, 1, false, false, kExtracted, {}},  // the warning about the image before
      {2 << 8, true, 1, true, true, kExtracted, {}},    // unzip's complaint, the data intact
      {2 << 8, true, 1, false, true, kFails, {kFault, base::kDamagedInstallerMessage}},
      {50 << 8, true, 1, true, true, kExtracted, {}},
      {0, false, 1, true, true, kExtractItself, {}},
      // BusyBox's unzip: "short read", exit 1, nothing extracted.
      {1 << 8, false, 1, true, true, kExtractItself, {}},
      {kProgramNotFoundStatus, false, 1, true, true, kExtractItself, {}},
      {kProgramNotFoundStatus, false, 1, false, true, kFails,
       {kFault, base::kDamagedInstallerMessage}},
      {0, false, 1, false, true, kFails, {kFault, base::kDamagedInstallerMessage}},
      {9 << 8, false, 1, false, true, kFails, {kFault, base::kDamagedInstallerMessage}},
      {50 << 8, false, 1, true, false, kFails, {kNoRoom}},
      {50 << 8, false, 1, false, false, kFails, {kNoRoom}},
      // More than any disk has: full, whatever unzip said.
      {1 << 8, false, 1e30, true, false, kFails, {kNoRoom}},
      {SIGKILL, true, 1, true, false, kFails, {}},
      {SIGTERM, false, 1, true, false, kFails, {}},
      {-1, true, 1, true, false, kFails, {}},
  };
  for (const Case& c : cases) {
    bool inspected = false;
    const ExtractionVerdict verdict = judgeExtraction(
        c.rawStatus, c.allPresent, "/tmp", c.neededBytes, [&] {
          inspected = true;
          return c.payloadIntact ? base::Status::success() : base::Status::failure(kFault);
        });
    const std::string label = std::to_string(c.rawStatus) + (c.allPresent ? " all" : " missing");
    EXPECT_EQ(inspected, c.inspected) << label;
    EXPECT_EQ(verdict.extractItself, c.outcome == kExtractItself) << label;
    if (c.outcome == kExtractItself) continue;
    EXPECT_EQ(verdict.status.ok(), c.outcome == kExtracted) << label;
    ASSERT_EQ(verdict.status.lines().size(), c.lines.size()) << label;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i].ends_with("("))
        EXPECT_TRUE(verdict.status.lines()[i].starts_with(c.lines[i])) << label;
      else
        EXPECT_EQ(verdict.status.lines()[i], c.lines[i]) << label;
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

// The program's own file is read before unzip is asked to: a file that
// cannot be read is named with the system's reason, and a name that leads
// nowhere because /proc is missing says so.
TEST(PayloadExtraction, AnOwnFileThatCannotBeReadIsNamedWithTheReason) {
  testsupport::TemporaryTestDirectory directory;
  const std::string readable = (directory / "installer").string();
  testsupport::writeFile(directory / "installer", "x");
  const std::string missing = (directory / "gone").string();
  const std::string notProc = directory.path().string();
  EXPECT_TRUE(checkOwnFileReadable(readable).ok());
  EXPECT_EQ(checkOwnFileReadable(missing, notProc).lines(),
            Lines{base::kProcNotMountedMessage});
  // With /proc in place, a missing file is named: its path is this
  // program's, the only one the installer can give.
  const std::vector<std::string> gone = checkOwnFileReadable(missing).lines();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find(": No such file or directory. Copy the installer"), std::string::npos)
      << gone[0];
  EXPECT_EQ(checkOwnFileReadable(notProc, notProc).lines(),
            Lines{base::installerUnreadableMessage(executablePath(), EISDIR)});
}

}  // namespace
}  // namespace env
