#include "agent/payload_contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/messages.h"
#include "signing/test_minisign.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace agent {
namespace {

using Messages = std::vector<std::string>;

struct UrlFileCase {
  const char* name;
  std::string content;
  std::string url;
};

class ReadInstallAgentUrlTest : public ::testing::TestWithParam<UrlFileCase> {
 protected:
  void TearDown() override { testsupport::takeCapturedMessages(); }
  testsupport::TemporaryTestDirectory directory_{"vx-dl-url"};
};

TEST_P(ReadInstallAgentUrlTest, TakesTheFirstLineAsItIs) {
  const UrlFileCase& row = GetParam();
  const auto file = directory_ / "installAgentURL.txt";
  testsupport::writeFile(file, row.content);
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
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  testsupport::TemporaryTestDirectory directory{"vx-dl-url"};
  // The child may pass through the directory but not read the file.
  ASSERT_EQ(chmod(directory.path().c_str(), 0711), 0);
  const auto file = directory / "installAgentURL.txt";
  testsupport::writeFile(file, "https://example.test/agent.zip\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  testsupport::takeCapturedMessages();

  (void)fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const std::string url = readInstallAgentUrl(file.string(), testsupport::captureMessage);
    const Messages reported = testsupport::takeCapturedMessages();
    int code = 0;
    if (!url.empty()) code |= 1;
    if (reported != Messages{"Failed to open install agent URL file"}) code |= 2;
    _exit(code);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not switch to uid/gid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bit 1: a URL came back, bit 2: not exactly the one message";
}

// ---------------------------------------------------------------------------
// The override of the URL

TEST(InstallAgentUrl, TheOverrideReplacesTheUrlEvenWhenEmpty) {
  const std::string packed = "https://example.test/agent.zip";
  const struct {
    std::optional<std::string> override;
    std::string url;
  } cases[] = {
      {std::nullopt, packed},
      {"http://127.0.0.1:8080/other.zip", "http://127.0.0.1:8080/other.zip"},
      {"", ""},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnvironment environment;
    environment.assign("VX_INTERNAL_INSTALL_AGENT_URL", c.override);
    EXPECT_EQ(installAgentUrl(packed), c.url) << c.override.value_or("(unset)");
  }
}

// ---------------------------------------------------------------------------
// The vendor's key

TEST(ReadVendorKey, AKeyFileThatHoldsNoKeyIsADamagedInstaller) {
  testsupport::TemporaryTestDirectory work{"vx-agent-key"};
  const signing::MinisignKeys keys = signing::makeMinisignKeys(work.path(), "vendor");
  const std::optional<signing::PublicKey> vendorKey = signing::parsePublicKey(keys.publicKeyText);
  ASSERT_TRUE(vendorKey);
  const auto keyFile = work / "installAgentPublicKey.txt";
  const struct {
    const char* name;
    std::function<void()> make;
    bool damaged;
    std::optional<signing::PublicKey> key;
  } cases[] = {
      {"NoKeyFile", [] {}, false, std::nullopt},
      {"TheKeyFile", [&] { testsupport::writeFile(keyFile, keys.publicKeyText); }, false,
       vendorKey},
      {"TheKeyLineAlone",
       [&] { testsupport::writeFile(keyFile, signing::publicKeyLine(*vendorKey) + "\n"); },
       false, vendorKey},
      {"Garbage", [&] { testsupport::writeFile(keyFile, "not a key\n"); }, true, std::nullopt},
      {"Empty", [&] { testsupport::writeFile(keyFile, ""); }, true, std::nullopt},
      {"CutShort",
       [&] { testsupport::writeFile(keyFile, keys.publicKeyText.substr(0, 40)); }, true,
       std::nullopt},
      {"FarTooLong",
       [&] {
         testsupport::writeFile(keyFile, keys.publicKeyText + std::string(8192, '#'));
       },
       true, std::nullopt},
      {"ADirectory", [&] { std::filesystem::create_directory(keyFile); }, true, std::nullopt},
      {"ADanglingLink", [&] { std::filesystem::create_symlink(work / "gone", keyFile); }, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(keyFile);
    c.make();
    std::optional<signing::PublicKey> key;
    const base::Status status = readVendorKey(work.path().string(), &key);
    if (c.damaged) {
      EXPECT_EQ(status.lines(), Messages{base::kDamagedInstallerMessage});
    } else {
      EXPECT_TRUE(status.ok()) << testing::PrintToString(status.lines());
      EXPECT_EQ(key, c.key);
    }
  }
}

// ---------------------------------------------------------------------------
// A shipped agent

// Names as unzip leaves them in the work directory; which entry names end
// up as which is the payload layout's own test, shared with the packer.
TEST(ShippedAgentArchive, InstallAgentZipFirstThenAnyOtherShippedName) {
  testsupport::TemporaryTestDirectory work{"vx-agent-shipped"};
  const std::string directory = work.path().string();
  EXPECT_EQ(shippedAgentArchive(directory), std::nullopt);
  for (const char* other : {"installagent_1.zip", "InstallAgent_1.ZIP", "InstallAgent_1.zip.bak",
                            "bundle.zip"})
    testsupport::writeFile(work / other, "x");
  EXPECT_EQ(shippedAgentArchive(directory), std::nullopt);
  testsupport::writeFile(work / "InstallAgent_2.zip", "x");
  EXPECT_EQ(shippedAgentArchive(directory), (work / "InstallAgent_2.zip").string());
  testsupport::writeFile(work / "InstallAgent.zip", "x");
  EXPECT_EQ(shippedAgentArchive(directory), (work / "InstallAgent.zip").string());
}

}  // namespace
}  // namespace agent
