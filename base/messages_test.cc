#include "base/messages.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace base {
namespace {

// Users and support scripts match these texts; every byte counts, including
// the odd "\n\n. Check" of the failure messages.
TEST(Messages, ExactTexts) {
  EXPECT_EQ(cannotCreateArchiveMessage(ENOENT),
            "Internal Error: Failed to create local download cache - No such file or "
            "directory.\n\nPlease rerun the installer.");
  EXPECT_EQ(cannotCreateArchiveMessage(EACCES),
            "Internal Error: Failed to create local download cache - Permission "
            "denied.\n\nPlease rerun the installer.");
  EXPECT_EQ(cannotInitializeInstallerMessage("Out of memory"),
            "Error: Failed to initialize the installer - Out of memory\n\n. Check your "
            "internet connectivity, proxy server, firewall, and virus scanner settings "
            "and rerun the installer.");
  EXPECT_EQ(cannotInitializeDownloadMessage("A libcurl function was given a bad argument"),
            "Internal Error: Failed to initialize the download process - A libcurl "
            "function was given a bad argument");
  EXPECT_EQ(downloadFailedMessage("Couldn't connect to server"),
            "Error: Download process failed - Couldn't connect to server\n\n. Check your "
            "internet connectivity, proxy server, firewall, and virus scanner settings "
            "and rerun the installer.");
  EXPECT_EQ(serverNotReachedMessage(),
            "Could not reach the download server. Check your internet connectivity, "
            "proxy server, firewall, and virus scanner settings and rerun the installer.");
  EXPECT_EQ(httpErrorMessage(503),
            "Error: Download process failed. Received an HTTP code: 503. Check your "
            "internet connectivity, proxy server, firewall, and virus scanner settings "
            "and rerun the installer.");
  EXPECT_STREQ(kHeaderTooLongMessage,
               "Internal Error: HTTP header data longer than expected");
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

}  // namespace
}  // namespace base
