/*
 * Checks how the URL is read from its file and which URL the download then uses. The reading tests
 * write small files, or none, and compare both the returned text and the captured messages. The
 * unreadable case needs a forked child without root's rights, whose findings come back as bits of
 * its exit status. The override test runs three downloads against one scripted server, whose
 * request counts add up from block to block. Captured messages are shared between tests, so they
 * are drained around the checks.
 */
#include "download/install_agent_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "download/download_test_fixture.h"

namespace download {
namespace {

using Messages = std::vector<std::string>;
using testsupport::ServerProcess;

struct UrlFileCase {
  const char* name;
  std::string content;
  std::string url;
};

class ReadInstallAgentUrlTest : public ::testing::TestWithParam<UrlFileCase> {
 protected:
  // Drains the captured messages, so that a failed row leaves nothing behind for the next one to
  // trip over.
  void TearDown() override { testsupport::takeCapturedMessages(); }
  testsupport::TemporaryTestDirectory directory_{"vx-dl-url"};
};

TEST_P(ReadInstallAgentUrlTest, TakesTheFirstLineAsItIs) {
  const UrlFileCase& row = GetParam();
  const auto file = directory_ / "installAgentURL.txt";
  testsupport::writeFile(file, row.content);
  // The read comes before the message check because taking the messages also empties the store; an
  // empty first line must give "" without any report.
  EXPECT_EQ(readInstallAgentUrl(file.string(), testsupport::captureMessage), row.url);
  EXPECT_EQ(testsupport::takeCapturedMessages(), Messages{});
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadInstallAgentUrlTest,
    ::testing::Values(
        UrlFileCase{"LineFeed", "https://example.test/agent.zip\n",
                    "https://example.test/agent.zip"},
        UrlFileCase{"CarriageReturnStays", "https://example.test/agent.zip\r\n",
                    "https://example.test/agent.zip\r"},
        UrlFileCase{"OnlyTheFirstLine", "https://a.test/1\nhttps://b.test/2\n",
                    "https://a.test/1"},
        UrlFileCase{"NoLineEnd", "https://example.test/agent.zip",
                    "https://example.test/agent.zip"},
        UrlFileCase{"BlanksStay", " https://example.test/a b \n", " https://example.test/a b "},
        UrlFileCase{"EmptyFirstLine", "\nhttps://example.test/agent.zip\n", ""},
        UrlFileCase{"EmptyFile", "", ""}),
    [](const ::testing::TestParamInfo<UrlFileCase>& test) { return test.param.name; });

// Nothing is written into the new directory, so stat fails and the function returns before it
// could report an open failure.
TEST(ReadInstallAgentUrl, AMissingFileGivesAnEmptyUrlSilently) {
  testsupport::TemporaryTestDirectory directory{"vx-dl-url"};
  EXPECT_EQ(readInstallAgentUrl((directory / "installAgentURL.txt").string(),
                                testsupport::captureMessage),
            "");
  EXPECT_EQ(testsupport::takeCapturedMessages(), Messages{});
}

// Root reads every file, so the check runs in a child that has become
// nobody; it reports through its exit status.
TEST(ReadInstallAgentUrl, AnUnreadableFileIsReported) {
  // Only root may change to another uid, so without it the child could not be set up at all.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  testsupport::TemporaryTestDirectory directory{"vx-dl-url"};
  // The child may pass through the directory but not read the file.
  ASSERT_EQ(chmod(directory.path().c_str(), 0711), 0);
  // Mode 0711 matters for the result: without search permission on the directory, stat itself
  // would fail in the child and the function would return silently, never reaching the open that
  // this test is about.
  const auto file = directory / "installAgentURL.txt";
  testsupport::writeFile(file, "https://example.test/agent.zip\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // The child inherits the captured messages at the fork, so they must be empty for its comparison
  // with exactly one message to hold.
  testsupport::takeCapturedMessages();

  (void)fflush(nullptr);
  // Stdio was flushed just before because the child gets its own copy of any output still
  // buffered.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid to another group would be
    // refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const std::string url = readInstallAgentUrl(file.string(), testsupport::captureMessage);
    const Messages reported = testsupport::takeCapturedMessages();
    // Bits 1 and 2 add up, so 3 means both checks failed; 10 lies outside that range and stands
    // for a failed switch of user.
    int code = 0;
    if (!url.empty()) code |= 1;
    if (reported != Messages{"Failed to open install agent URL file"}) code |= 2;
    // _exit skips the destructors and exit handlers copied from the parent, so the child neither
    // cleans up the parent's objects nor goes on running tests.
    _exit(code);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 10 ms for up to
  // 10 seconds instead of blocking on a child that hangs.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still 0 means the deadline passed. The second, blocking waitpid reaps the killed child so that
  // no zombie remains.
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  // The exit code only has a meaning after a normal exit, so a child ended by a signal has to fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not switch to uid/gid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bit 1: a URL came back, bit 2: not exactly the one message";
}

// ---------------------------------------------------------------------------
// The override of the URL

class DownloadInstallAgentTest : public DownloadFixture {
 protected:
  DownloadResult::Outcome outcome(const std::string& url) {
    return downloadInstallAgent(archive_, url, "", agentCache_, testsupport::captureMessage)
        .outcome;
  }
};

TEST_F(DownloadInstallAgentTest, TheOverrideReplacesTheUrlEvenWhenEmpty) {
  ServerProcess server = ServerProcess::scripted();
  const std::string good = server.url("/agent.zip");
  // A request to this address would not raise the server's GET count, so a count of 2 in the
  // second block shows that the override was used instead.
  const std::string unused = "http://127.0.0.1:9/never-asked";
  {
    SCOPED_TRACE("no override");
    EXPECT_EQ(outcome(good), DownloadResult::Outcome::kDownloaded);
    EXPECT_EQ(messages(), Messages{});
    EXPECT_EQ(server.requestCount("GET"), 1);
  }
  {
    SCOPED_TRACE("override");
    // The first block has already downloaded this URL, so the cache is reset before another full
    // download is expected.
    resetCache();
    testsupport::ScopedEnvironment environment;
    environment.set("VX_INTERNAL_INSTALL_AGENT_URL", good);
    EXPECT_EQ(outcome(unused), DownloadResult::Outcome::kDownloaded);
    EXPECT_EQ(messages(), Messages{});
    EXPECT_EQ(server.requestCount("GET"), 2);
  }
  {
    SCOPED_TRACE("empty override");
    resetCache();
    testsupport::ScopedEnvironment environment;
    environment.set("VX_INTERNAL_INSTALL_AGENT_URL", "");
    EXPECT_EQ(outcome(good), DownloadResult::Outcome::kFailed);
    // The libcurl error is obtained at run time instead of being fixed here, and must be a real
    // error before the expected message is built from it.
    const CURLcode code = bareTransferResult("");
    ASSERT_NE(code, CURLE_OK);
    EXPECT_EQ(messages(), Messages{transferFailedMessage(code)});
  }
  // One HEAD and one GET for each of the two successful downloads; the empty override added
  // neither, so it did not fall back to `good`.
  EXPECT_EQ(server.requestCount("HEAD"), 2);
  EXPECT_EQ(server.requestCount("GET"), 2);
}

}  // namespace
}  // namespace download
