#include "env/payload_extraction.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/messages.h"
#include "env/paths.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

using Lines = std::vector<std::string>;

TEST(PayloadExtraction, AProgramWithoutPayloadIsDamaged) {
  // This test binary carries no archive: its own reader says so before
  // anything is written.
  const base::Status status = extractPayload("/nonexistent-destination");
  ASSERT_EQ(status.lines().size(), 2U);
  EXPECT_NE(status.lines()[0].find("no payload"), std::string::npos) << status.lines()[0];
  EXPECT_EQ(status.lines()[1], base::kDamagedInstallerMessage);
}

// A file that cannot be read is named with the system's reason, and a
// name that leads nowhere because /proc is missing says so.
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
