#include "base/messages.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace base {
namespace {

// Users and support scripts match these texts; every byte counts, including
// the odd "\n\n. Check" of the failure messages. The lines a run can be made
// to show (a failed transfer, an unreachable server, an HTTP error, an
// overlong header line) are checked as the terminal shows them by the
// integration tests, through tests/integration/messages.py; these are the
// ones no whole run reaches on demand.
TEST(Messages, ExactTexts) {
  EXPECT_EQ(cannotCreateArchiveMessage(ENOENT),
            "Internal Error: Failed to create local download cache - No such file or "
            "directory.\n\nPlease rerun the installer.");
  EXPECT_EQ(cannotInitializeInstallerMessage("Out of memory"),
            "Error: Failed to initialize the installer - Out of memory\n\n. Check your "
            "internet connectivity, proxy server, firewall, and virus scanner settings "
            "and rerun the installer.");
  EXPECT_EQ(cannotInitializeDownloadMessage("A libcurl function was given a bad argument"),
            "Internal Error: Failed to initialize the download process - A libcurl "
            "function was given a bad argument");
}

// Each as strerror words it: the texts appear in messages users match.
TEST(Messages, ErrorTexts) {
  const struct {
    int errorNumber;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {0, "Success"},
      {-1, "Unknown error -1"},
      {123456, "Unknown error 123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.errorNumber), c.text) << c.errorNumber;
}

TEST(ByteCount, SwitchesUnitAtEachKibibyte) {
  EXPECT_EQ(byteCount(0), "0 B");
  EXPECT_EQ(byteCount(1023), "1023 B");
  EXPECT_EQ(byteCount(1024), "1.0 KiB");
  EXPECT_EQ(byteCount(1536), "1.5 KiB");
  EXPECT_EQ(byteCount(1024.0 * 1024 - 1), "1.0 MiB");  // not "1024.0 KiB"
  EXPECT_EQ(byteCount(10.0 * 1024 * 1024), "10.0 MiB");
  EXPECT_EQ(byteCount(3.0 * 1024 * 1024 * 1024 * 1024), "3.0 TiB");
}

TEST(Messages, NoRoomNamesTheDirectoryTheSizesAndWhereElse) {
  EXPECT_EQ(noRoomMessage("/tmp", 3.0 * 1024 * 1024, 1024, kMoreRoomInTmpdirAdvice),
            "Error: There is not enough free space in /tmp (3.0 MiB needed, 1.0 KiB free). "
            "Set TMPDIR to a directory with more room and rerun the installer.");
  EXPECT_EQ(noRoomMessage("/home/ann/.vexora", 0, 0, kMoreRoomInHomeAdvice),
            "Error: There is not enough free space in /home/ann/.vexora (0 B free). Free some "
            "space there, or set HOME to a directory with more room, and rerun the installer.");
}

TEST(Messages, AnOlderAgentIsToldByItsTimesInUtc) {
  EXPECT_EQ(olderAgentMessage("https://a/agent.zip", 1700000000, 1750000000),
            "Error: The install agent offered by https://a/agent.zip was signed before the one "
            "already installed (2023-11-14 22:13:20 UTC < 2025-06-15 15:06:40 UTC); refusing to "
            "go back to an older agent.");
  EXPECT_EQ(olderAgentMessage("u", std::nullopt, 0),
            "Error: The install agent offered by u was signed before the one already installed "
            "(no time given < 1970-01-01 00:00:00 UTC); refusing to go back to an older agent.");
}

// The raw wait status of the agent's command, as the line before
// "Application install was not successful." tells it.
TEST(Messages, HowTheAgentEnded) {
  const struct {
    int rawStatus;
    const char* line;
  } cases[] = {
      {1 << 8, "The install agent ended with exit status 1."},
      {3 << 8, "The install agent ended with exit status 3."},
      {255 << 8, "The install agent ended with exit status 255."},
      {SIGTERM, "The install agent was ended by signal 15 (SIGTERM)."},
      {SIGKILL | 0x80, "The install agent was ended by signal 9 (SIGKILL)."},  // core dumped
      {-1, "Failed to start the install agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentEndMessage(c.rawStatus), c.line) << c.rawStatus;
}

}  // namespace
}  // namespace base
