#include "env/payload_extraction.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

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
