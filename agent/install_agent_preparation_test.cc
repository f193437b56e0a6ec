#include "agent/install_agent_preparation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "cache/cache_directory.h"
#include "signing/public_key.h"
#include "signing/test_minisign.h"
#include "signing/verdict.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_archive.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testsupport::ServerProcess;
using Messages = std::vector<std::string>;
using namespace std::chrono_literals;

// nginx derives its ETag from the file: hex modification time, hex size.
std::string nginxETagLine(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(stat(file.c_str(), &status), 0);
  char line[96];
  (void)std::snprintf(line, sizeof line, "ETag: \"%llx-%llx\"\r",
                      static_cast<unsigned long long>(status.st_mtime),
                      static_cast<unsigned long long>(status.st_size));
  return line;
}

// Requests nginx logged for `path` with `method`.
int requests(const ServerProcess& server, const std::string& method, const std::string& path) {
  (void)server.requestCount(method);  // lets the newest line settle
  std::string start = method;
  start.append(" ").append(path).append(" ");
  int count = 0;
  for (const std::string& line : server.accessLog())
    if (line.starts_with(start)) ++count;
  return count;
}

// A payload unpacked in a work directory, a private HOME for the cache, and
// an agent (signed by the vendor's key) on nginx.
class PrepareInstallAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "all_proxy", "no_proxy", "VX_INTERNAL_INSTALL_AGENT_URL"})
      environment_.unset(name);
    environment_.set("NO_PROXY", "127.0.0.1");
    environment_.set("VX_DOWNLOAD_RETRIES", "0");
    environment_.set("HOME", home_.path().string());
    keys_ = signing::makeMinisignKeys(keys_directory_.path(), "vendor");
    testsupport::writeAgentZip(served(), "#!/bin/sh\necho served agent\n");
    signWithVendorKey();
    url_ = server_.url("/InstallAgent.zip");
    setPayload(url_, false);
    testsupport::takeCapturedMessages();
  }
  void TearDown() override { testsupport::takeCapturedMessages(); }

  fs::path served() const { return www_ / "InstallAgent.zip"; }
  fs::path cacheDirectory() const {
    return home_ / ".vexora/app_installer_cache/Q7734c/hostx64";
  }
  std::optional<std::string> record(const std::string& name) const {
    const fs::path path = cacheDirectory() / name;
    if (!fs::exists(path)) return std::nullopt;
    return testsupport::readFile(path);
  }
  std::string keyId() const {
    return signing::keyIdText(signing::parsePublicKey(keys_.publicKeyText)->id);
  }

  void signWithVendorKey() {
    (void)signing::signWithMinisign(keys_, served(), false, "timestamp:1 file:InstallAgent.zip");
  }

  // The payload's URL file, and its key file when `withKey`.
  void setPayload(const std::string& url, bool withKey) {
    testsupport::writeFile(work_ / "installAgentURL.txt", url);
    fs::remove(work_ / "installAgentPublicKey.txt");
    if (withKey) testsupport::writeFile(work_ / "installAgentPublicKey.txt", keys_.publicKeyText);
  }

  // Prepares an agent as a run does, in a work directory that holds only
  // the payload; the lines of a failure join the messages.
  bool prepare(std::string* script = nullptr) {
    fs::remove(work_ / "InstallAgent.zip");
    ReadyAgent agent;
    const base::Status status = prepareInstallAgent(work_.path().string(),
                                                    testsupport::captureMessage, &agent);
    for (const std::string& line : status.lines()) testsupport::captureMessage(line, true);
    if (script) *script = agent.script;
    return status.ok();
  }
  Messages messages() { return testsupport::takeCapturedMessages(); }

  testsupport::ScopedEnvironment environment_;
  testsupport::TemporaryTestDirectory home_{"vx-agent-home"};
  testsupport::TemporaryTestDirectory work_{"vx-agent-work"};
  testsupport::TemporaryTestDirectory www_{"vx-agent-www"};
  testsupport::TemporaryTestDirectory keys_directory_{"vx-agent-keys"};
  signing::MinisignKeys keys_;
  ServerProcess server_ = ServerProcess::nginx(www_.path());
  std::string url_;
};

// When the agent is downloaded: exactly when no agent with its entry
// script is in place whose record names the server's ETag line, the
// installer's key (when it has one) and the agent URL.
TEST_F(PrepareInstallAgentTest, DownloadsExactlyWhenTheCachedAgentIsNotCurrent) {
  const std::string otherKey = "0000000000000001";
  struct Case {
    const char* name;
    bool agentInPlace;
    std::optional<std::string> line;  // nullopt: the served file's line
    std::optional<std::string> key;
    std::optional<std::string> source;  // nullopt: this installer's URL
    bool installerHasKey;
    bool downloads;
  } cases[] = {
      {"Current", true, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"Stale", true, "ETag: \"old\"\r", std::nullopt, std::nullopt, false, true},
      {"NoRecord", true, "", std::nullopt, std::nullopt, false, true},
      {"NoAgent", false, std::nullopt, std::nullopt, std::nullopt, false, true},
      {"SameKey", true, std::nullopt, "vendor", std::nullopt, true, false},
      {"OtherKey", true, std::nullopt, otherKey, std::nullopt, true, true},
      {"NoKeyRecorded", true, std::nullopt, std::nullopt, std::nullopt, true, true},
      // A keyless installer takes the agent as its record says.
      {"KeyRecordedInstallerWithout", true, std::nullopt, "vendor", std::nullopt, false, false},
      // Another vendor's server sent the same tag for its own agent.
      {"OtherUrl", true, std::nullopt, std::nullopt, "https://other.test/InstallAgent.zip", false,
       true},
  };
  // The cache made once, as a first run makes it.
  ASSERT_TRUE(prepare()) << testing::PrintToString(messages());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheDirectory() / "installagent");
    for (const char* name : {".validatestring", ".agentkeyid", ".agentsource"})
      fs::remove(cacheDirectory() / name);
    if (c.agentInPlace) {
      fs::create_directory(cacheDirectory() / "installagent");
      testsupport::writeFile(cacheDirectory() / "installagent/install", "#!/bin/sh\n");
    }
    const std::string line = c.line.value_or(nginxETagLine(served()));
    if (!line.empty()) testsupport::writeFile(cacheDirectory() / ".validatestring", line);
    if (c.key)
      testsupport::writeFile(cacheDirectory() / ".agentkeyid", *c.key == "vendor" ? keyId() : *c.key);
    testsupport::writeFile(cacheDirectory() / ".agentsource", c.source.value_or(url_));
    setPayload(url_, c.installerHasKey);
    const int heads = requests(server_, "HEAD", "/InstallAgent.zip");
    const int gets = requests(server_, "GET", "/InstallAgent.zip");
    const int signatures = requests(server_, "GET", "/InstallAgent.zip.minisig");

    std::string script;
    ASSERT_TRUE(prepare(&script)) << testing::PrintToString(messages());
    EXPECT_EQ(messages(), Messages{});
    EXPECT_EQ(script, (cacheDirectory() / "installagent/install").string());
    EXPECT_EQ(requests(server_, "HEAD", "/InstallAgent.zip") - heads, 1);
    EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip") - gets, c.downloads ? 1 : 0);
    EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip.minisig") - signatures,
              c.downloads && c.installerHasKey ? 1 : 0);
    const std::string installed = testsupport::readFile(script);
    EXPECT_EQ(installed == "#!/bin/sh\n", !c.downloads) << installed;
    if (c.downloads) {
      EXPECT_EQ(record(".validatestring"), nginxETagLine(served()));
      EXPECT_EQ(record(".agentsource"), url_);
      EXPECT_EQ(record(".agentkeyid"),
                c.installerHasKey ? std::optional<std::string>(keyId()) : std::nullopt);
    }
  }
}

// A file that changes on the server is downloaded again; the archive of a
// run that reused its agent stays empty in the work directory.
TEST_F(PrepareInstallAgentTest, FollowsTheServersFile) {
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(prepare());
  EXPECT_EQ(testsupport::readFile(work_ / "InstallAgent.zip"), "");
  struct stat status {};
  ASSERT_EQ(stat(served().c_str(), &status), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {status.st_mtime + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, served().c_str(), times, 0), 0);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(messages(), Messages{});
  EXPECT_EQ(requests(server_, "HEAD", "/InstallAgent.zip"), 3);
  EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip"), 2);
  EXPECT_EQ(record(".validatestring"), nginxETagLine(served()));
}

TEST_F(PrepareInstallAgentTest, ADamagedKeyFileStopsTheRunBeforeAnyRequest) {
  testsupport::writeFile(work_ / "installAgentPublicKey.txt", "untrusted comment: x\nnot a key\n");
  EXPECT_FALSE(prepare());
  EXPECT_EQ(messages(),
            (Messages{base::kDamagedInstallerMessage, base::kInitializeAgentFailedMessage}));
  EXPECT_EQ(server_.requestCount("HEAD") + server_.requestCount("GET"), 0);
}

// A signature file larger than any minisign writes is no signature: it is
// refused unread, and nothing of the agent is kept.
TEST_F(PrepareInstallAgentTest, AnOversizedSignatureIsRefused) {
  setPayload(url_, true);
  const std::string signature = testsupport::readFile(served().string() + ".minisig");
  testsupport::writeFile(served().string() + ".minisig",
                         signature + std::string(size_t{13} * 1024, '#') + "\n");
  EXPECT_FALSE(prepare());
  EXPECT_EQ(messages(), (Messages{base::notSignedMessage(url_, signing::kMalformedReason),
                                  base::kInitializeAgentFailedMessage}));
  EXPECT_FALSE(fs::exists(work_ / "InstallAgent.zip"));
  EXPECT_FALSE(fs::exists(cacheDirectory() / "installagent"));
  EXPECT_EQ(record(".validatestring"), std::nullopt);
}

TEST_F(PrepareInstallAgentTest, AShippedAgentIsUsedAsItIsAndNothingIsAsked) {
  testsupport::writeAgentZip(work_ / "InstallAgent_3.zip", "#!/bin/sh\necho shipped\n");
  // Not even a damaged key file matters: the installer file vouches for
  // what it carries.
  testsupport::writeFile(work_ / "installAgentPublicKey.txt", "not a key\n");
  std::string script;
  ASSERT_TRUE(prepare(&script)) << testing::PrintToString(messages());
  EXPECT_EQ(script, (work_ / "install").string());
  EXPECT_EQ(testsupport::readFile(script), "#!/bin/sh\necho shipped\n");
  EXPECT_EQ(server_.requestCount("HEAD") + server_.requestCount("GET"), 0);
  EXPECT_FALSE(fs::exists(home_ / ".vexora")) << "the cache is not touched";
}

// ---------------------------------------------------------------------------
// Another run holding the cache

// Another run that holds the cache lock shared (or another lock file in
// another mode) until this run waits for it; it may install the current
// agent meanwhile.
class AnotherRun {
 public:
  AnotherRun(const fs::path& cacheDirectory, const std::string& currentLine,
             const std::string& url, const std::string& lockName = ".lock",
             int mode = LOCK_SH)
      : cache_(cacheDirectory) {
    std::promise<void> locked;
    std::future<void> lockedFuture = locked.get_future();
    thread_ = std::thread([this, currentLine, url, lockName, mode, &locked] {
      // Its own open file description: flock treats it as another holder.
      int fd = open((cache_ / lockName).c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) flock(fd, mode);
      locked.set_value();
      sawWaiter_ = fd >= 0 && testsupport::waitForCapturedMessage(base::kCacheLockWaitMessage, 10s);
      if (!currentLine.empty()) {
        fs::create_directory(cache_ / "installagent");
        testsupport::writeFile(cache_ / "installagent/install", "#!/bin/sh\n");
        testsupport::writeFile(cache_ / "installagent/marker", "agent of the other run");
        testsupport::writeFile(cache_ / ".agentsource", url);
        testsupport::writeFile(cache_ / ".validatestring", currentLine);
      }
      if (fd >= 0) close(fd);
    });
    lockedFuture.wait();
  }
  ~AnotherRun() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool sawWaiter() const { return sawWaiter_; }

 private:
  fs::path cache_;
  std::thread thread_;
  bool sawWaiter_ = false;
};

// The download runs without the lock; the wait comes when the agent is to
// be installed, and the run decides again after it: an agent the other run
// installed meanwhile, current, is kept.
TEST_F(PrepareInstallAgentTest, DecidesAgainAfterWaitingForAnotherRun) {
  for (bool otherInstallsCurrentAgent : {true, false}) {
    SCOPED_TRACE(otherInstallsCurrentAgent ? "the other run installed it" : "it did not");
    fs::remove_all(home_ / ".vexora");
    ASSERT_TRUE(cache::AgentCache().open().ok());
    const int gets = requests(server_, "GET", "/InstallAgent.zip");
    bool prepared = false;
    {
      AnotherRun other(cacheDirectory(),
                       otherInstallsCurrentAgent ? nginxETagLine(served()) : "", url_);
      prepared = prepare();
      other.join();
      ASSERT_TRUE(other.sawWaiter()) << "this run never waited for the exclusive lock";
    }
    EXPECT_TRUE(prepared);
    EXPECT_EQ(messages(), Messages{base::kCacheLockWaitMessage});
    EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip") - gets, 1);
    EXPECT_EQ(fs::exists(cacheDirectory() / "installagent/marker"), otherInstallsCurrentAgent);
    EXPECT_EQ(record(".validatestring"), nginxETagLine(served()));
  }
}

// Runs that need the same new agent download it once: this one waits for
// the run that downloads, and uses what it installed without a GET.
TEST_F(PrepareInstallAgentTest, WaitsForAnotherRunsDownloadAndUsesWhatItInstalled) {
  ASSERT_TRUE(cache::AgentCache().open().ok());
  testsupport::writeFile(cacheDirectory() / cache::downloadLockFileName(url_), "");
  std::string script;
  bool prepared = false;
  {
    AnotherRun other(cacheDirectory(), nginxETagLine(served()), url_,
                     cache::downloadLockFileName(url_), LOCK_EX);
    prepared = prepare(&script);
    other.join();
    ASSERT_TRUE(other.sawWaiter()) << "this run never waited for the download";
  }
  EXPECT_TRUE(prepared) << testing::PrintToString(messages());
  EXPECT_EQ(messages(), Messages{base::kCacheLockWaitMessage});
  EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip"), 0);
  EXPECT_EQ(script, (cacheDirectory() / "installagent/install").string());
  EXPECT_TRUE(fs::exists(cacheDirectory() / "installagent/marker"));
}

// Past the bound this run neither waits on nor uses the cache: it unpacks
// the agent into its work directory, runs it from there without any lock,
// and leaves the cache as it was. Whoever keeps the cache: another run's
// agent, or something it left running (shared), needing a new agent; or a
// replacement that does not end (a run stopped with Ctrl-Z while it
// unpacks, a hung file system: exclusive), whether this run's agent was
// current or not.
TEST_F(PrepareInstallAgentTest, PastTheBoundARunGoesItsOwnWay) {
  environment_.set("VX_CACHE_WAIT_TIMEOUT", "1");
  ASSERT_TRUE(prepare());
  const std::optional<std::string> firstRecord = record(".validatestring");
  const struct {
    const char* name;
    int held;
    bool agentChanged;
  } cases[] = {
      // First: once the server has a new agent, the cached one is stale.
      {"an endless replacement, the cached agent current", LOCK_EX, false},
      {"a running agent, a new agent on the server", LOCK_SH, true},
      {"an endless replacement, a new agent on the server", LOCK_EX, true},
  };
  std::string served = "#!/bin/sh\necho served agent\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Fd other(open((cacheDirectory() / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), c.held), 0);
    if (c.agentChanged) {
      served = std::string("#!/bin/sh\necho ") + c.name + "\n";
      testsupport::writeAgentZip(this->served(), served);
      fs::last_write_time(this->served(), fs::last_write_time(this->served()) + 100s);
    }
    fs::remove_all(work_ / "installagent");
    fs::remove(work_ / "InstallAgent.zip");
    const int gets = requests(server_, "GET", "/InstallAgent.zip");
    ReadyAgent agent;
    const base::Status status =
        prepareInstallAgent(work_.path().string(), testsupport::captureMessage, &agent);
    ASSERT_TRUE(status.ok()) << testing::PrintToString(status.lines());
    EXPECT_EQ(messages(), Messages{base::kCacheLockWaitMessage});
    EXPECT_EQ(agent.script, (work_ / "installagent/install").string());
    EXPECT_EQ(testsupport::readFile(agent.script), served);
    EXPECT_EQ(agent.cache.lockDescriptor(), -1) << "no lock to hand to that agent";
    EXPECT_EQ(requests(server_, "GET", "/InstallAgent.zip") - gets, 1);
    EXPECT_EQ(testsupport::readFile(cacheDirectory() / "installagent/install"),
              "#!/bin/sh\necho served agent\n");
    EXPECT_EQ(record(".validatestring"), firstRecord);
  }
}

}  // namespace
}  // namespace agent
