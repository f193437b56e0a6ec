#include "cache/agent_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_archive.h"

namespace cache {
namespace {

namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

unsigned modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class AgentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HOME", home_.path().string());
    testsupport::takeCapturedMessages();
  }
  void TearDown() override { testsupport::takeCapturedMessages(); }

  fs::path cacheDirectory() const {
    return home_.path() / ".vexora/app_installer_cache/Q7734c/hostx64";
  }
  fs::path agentDirectory() const { return cacheDirectory() / "installagent"; }

  // Opens the cache; the refusal it read goes to the messages.
  bool open(AgentCache& cache) { return succeeded(cache.open()); }
  Messages messages() { return testsupport::takeCapturedMessages(); }

  static bool succeeded(const base::Status& status) {
    for (const std::string& line : status.lines()) testsupport::captureMessage(line, true);
    return status.ok();
  }

  // An agent archive with these files; `install` is executable.
  std::string archiveOf(const std::vector<testsupport::ZipEntry>& files) {
    const fs::path archive = work_ / ("agent-" + std::to_string(++archives_) + ".zip");
    testsupport::writeZip(archive, files);
    return archive.string();
  }

  bool replace(AgentCache& cache, const std::string& archive, const AgentRecord& record) {
    return succeeded(cache.own(testsupport::captureMessage)) &&
           succeeded(cache.replaceAgent(archive, record));
  }

  std::string scriptPath(AgentCache& cache) {
    std::string script;
    return succeeded(cache.agentScriptPath(&script)) ? script : "";
  }

  std::optional<std::string> fileIn(const std::string& name) const {
    const fs::path path = cacheDirectory() / name;
    if (!fs::exists(path)) return std::nullopt;
    return testsupport::readFile(path);
  }

  // Entries of the cache directory beside the ones that belong there.
  std::vector<std::string> strayEntries() const {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(cacheDirectory())) {
      std::string name = entry.path().filename();
      if (name != "installagent" && name != ".validatestring" && name != ".agentkeyid" &&
          name != ".agentsource" && name != ".lock")
        stray.push_back(name);
    }
    return stray;
  }

  testsupport::TemporaryTestDirectory home_{"vx-cache-home"};
  testsupport::TemporaryTestDirectory work_{"vx-cache-work"};
  int archives_ = 0;
  testsupport::ScopedEnvironment environment_;
};

TEST_F(AgentCacheTest, OpensByMakingPrivateLevelsWhateverTheUmask) {
  const mode_t previous = umask(0);
  AgentCache cache;
  const bool opened = open(cache);
  umask(previous);
  ASSERT_TRUE(opened) << testing::PrintToString(messages());
  EXPECT_EQ(cache.directory(), cacheDirectory().string() + "/");
  for (fs::path level = cacheDirectory(); level != home_.path(); level = level.parent_path())
    EXPECT_EQ(modeOf(level), 0700u) << level;
  EXPECT_EQ(modeOf(cacheDirectory() / ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(agentDirectory())) << "made when an agent is installed";
  EXPECT_TRUE(messages().empty());
}

TEST_F(AgentCacheTest, MakesAMissingHomeDirectory) {
  environment_.set("HOME", (home_ / "not/yet").string());
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  EXPECT_TRUE(fs::is_directory(home_ / "not/yet/.vexora/app_installer_cache/Q7734c/hostx64"));
}

TEST_F(AgentCacheTest, RefusesTheFirstLevelThatIsNotPrivate) {
  const fs::path outside = home_ / "elsewhere";
  struct Case {
    const char* name;
    fs::path level;  // what is spoiled
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"GroupWritableTop", home_ / ".vexora", [](const fs::path& p) { chmod(p.c_str(), 0770); }},
      {"OthersWritableMiddle", home_ / ".vexora/app_installer_cache/Q7734c",
       [](const fs::path& p) { chmod(p.c_str(), 0707); }},
      {"LinkedPlatform", cacheDirectory(),
       [&](const fs::path& p) {
         fs::remove_all(p);
         fs::create_directory(outside);
         chmod(outside.c_str(), 0700);
         fs::create_directory_symlink(outside, p);
       }},
      {"FileAsLevel", home_ / ".vexora/app_installer_cache",
       [](const fs::path& p) {
         fs::remove_all(p);
         testsupport::writeFile(p, "");
       }},
      {"SharedAgent", cacheDirectory() / "installagent",
       [](const fs::path& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0777);
       }},
      {"LinkedValidateString", cacheDirectory() / ".validatestring",
       [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"DirectoryAsKeyId", cacheDirectory() / ".agentkeyid",
       [](const fs::path& p) { fs::create_directory(p); }},
      {"LinkedLock", cacheDirectory() / ".lock",
       [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    fs::remove_all(outside);
    {
      AgentCache made;
      ASSERT_TRUE(open(made));
    }
    fs::remove(cacheDirectory() / ".lock");
    c.spoil(c.level);
    AgentCache cache;
    EXPECT_FALSE(open(cache));
    EXPECT_EQ(messages(), Messages{base::cacheNotPrivateMessage(c.level.string())});
  }
}

TEST_F(AgentCacheTest, RefusesARootAnotherUserCouldRewrite) {
  // Whoever may rename entries in the root could swap the checked tree for
  // theirs between the check and the agent's start.
  const fs::path shared = home_ / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 0777);
  environment_.set("HOME", (shared / "home").string());
  AgentCache cache;
  EXPECT_FALSE(open(cache));
  EXPECT_EQ(messages(), Messages{base::cacheRootUntrustedMessage(shared.string())});
  EXPECT_FALSE(fs::exists(shared / "home/.vexora"));
}

TEST_F(AgentCacheTest, AnAgentIsCurrentOnlyWithItsScriptAndMatchingRecord) {
  const std::string line = "ETag: \"v1\"\r";
  const std::string keyId = "0C0182424AC6F2A5";
  struct Case {
    const char* name;
    bool script;
    std::optional<std::string> stored;
    std::optional<std::string> storedKey;
    AgentRecord wanted;
    bool current;
  } cases[] = {
      {"Matching", true, line, std::nullopt, {line, ""}, true},
      {"MatchingFirstLine", true, line + "\nmore", std::nullopt, {line, ""}, true},
      {"NoScript", false, line, std::nullopt, {line, ""}, false},
      {"OtherLine", true, "ETag: \"v0\"\r", std::nullopt, {line, ""}, false},
      {"NothingStored", true, std::nullopt, std::nullopt, {line, ""}, false},
      {"EmptyWanted", true, "", std::nullopt, {"", ""}, false},
      {"KeyMatching", true, line, keyId, {line, keyId}, true},
      {"KeyWantedNoneRecorded", true, line, std::nullopt, {line, keyId}, false},
      {"KeyWantedOtherRecorded", true, line, "0000000000000001", {line, keyId}, false},
      // An installer without a key takes the agent as the record says.
      {"NoKeyWantedOneRecorded", true, line, keyId, {line, ""}, true},
      {"SourceMatching", true, line, std::nullopt, {line, "", "https://a/agent.zip"}, true},
      // Another vendor's server sent the same tag for its own agent.
      {"OtherSource", true, line, std::nullopt, {line, "", "https://b/agent.zip"}, false},
      {"SourceNotRecorded", true, line, std::nullopt, {line, "", "https://c/agent.zip"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    fs::create_directory(agentDirectory());
    if (c.script) testsupport::writeFile(agentDirectory() / "install", "#!/bin/sh\n");
    if (c.stored) testsupport::writeFile(cacheDirectory() / ".validatestring", *c.stored);
    if (c.storedKey) testsupport::writeFile(cacheDirectory() / ".agentkeyid", *c.storedKey);
    if (std::string(c.name) != "SourceNotRecorded")
      testsupport::writeFile(cacheDirectory() / ".agentsource", "https://a/agent.zip");
    EXPECT_EQ(cache.isCurrent(c.wanted), c.current);
  }
}

TEST_F(AgentCacheTest, ReplacingPutsTheNewAgentInPlaceWithItsRecord) {
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  // The old agent, with a directory it cannot write to, as agents may ship.
  fs::create_directories(agentDirectory() / "locked");
  testsupport::writeFile(agentDirectory() / "install", "old");
  testsupport::writeFile(agentDirectory() / "locked/file", "old");
  chmod((agentDirectory() / "locked").c_str(), 0555);
  testsupport::writeFile(cacheDirectory() / ".validatestring", "ETag: \"old\"\r");
  testsupport::writeFile(cacheDirectory() / ".agentkeyid", "0000000000000001");
  // What killed runs leave behind.
  fs::create_directories(cacheDirectory() / ".installagent-new-99999/half");
  fs::create_directories(cacheDirectory() / ".installagent-old-99998");
  testsupport::writeFile(cacheDirectory() / ".validatestring.new", "ETag: \"ha");

  const AgentRecord record{"ETag: \"new\"\r", "0C0182424AC6F2A5", "https://a/agent.zip"};
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "new", 0755}, {"tool", "x"}}), record))
      << testing::PrintToString(messages());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "new");
  EXPECT_FALSE(fs::exists(agentDirectory() / "locked"));
  EXPECT_EQ(fileIn(".validatestring"), record.validateString);
  EXPECT_EQ(fileIn(".agentkeyid"), record.keyId);
  EXPECT_EQ(fileIn(".agentsource"), record.source);
  EXPECT_EQ(strayEntries(), std::vector<std::string>{}) << "leftovers of killed runs go";
  EXPECT_EQ(modeOf(agentDirectory()), 0700u);
  EXPECT_TRUE(cache.isCurrent(record));
  EXPECT_EQ(scriptPath(cache), (agentDirectory() / "install").string());

  // An agent without a line or key is recorded by neither: never current.
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "newer", 0755}}), {"", ""}));
  EXPECT_EQ(fileIn(".validatestring"), std::nullopt);
  EXPECT_EQ(fileIn(".agentkeyid"), std::nullopt);
  EXPECT_EQ(fileIn(".agentsource"), std::nullopt);
  EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "newer");
}

TEST_F(AgentCacheTest, AFailedReplacementLeavesTheOldAgentAndRecord) {
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  const AgentRecord old{"ETag: \"old\"\r", ""};
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "old", 0755}}), old));
  const fs::path notAnArchive = work_ / "page.html";
  testsupport::writeFile(notAnArchive, "<html>captive portal</html>");
  struct Case {
    const char* name;
    std::string archive;
    Messages messages;
  } cases[] = {
      {"UnpackFails", notAnArchive.string(), {base::kUnzipAgentFailedMessage}},
      {"NoArchive", (work_ / "missing.zip").string(), {}},
      {"NoEntryScript", archiveOf({{"other", "x"}}), {base::kAgentWithoutScriptMessage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(replace(cache, c.archive, {"ETag: \"new\"\r", ""}));
    // unzip's own lines may come before ours.
    Messages said = messages();
    if (said.size() > c.messages.size()) said.erase(said.begin(), said.end() - static_cast<std::ptrdiff_t>(c.messages.size()));
    EXPECT_EQ(said, c.messages);
    EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "old");
    EXPECT_EQ(fileIn(".validatestring"), old.validateString);
    EXPECT_EQ(strayEntries(), std::vector<std::string>{});
    EXPECT_TRUE(cache.isCurrent(old));
  }
}

TEST_F(AgentCacheTest, TheScriptPathIsRefusedWhenALevelWasSwapped) {
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "ours", 0755}}), {"ETag: \"1\"\r", ""}));
  ASSERT_TRUE(cache.isCurrent({"ETag: \"1\"\r", ""}));
  // Someone moves our tree aside and puts an identical-looking one of
  // theirs in its place.
  const fs::path level = home_ / ".vexora/app_installer_cache";
  fs::rename(level, home_ / "moved");
  fs::create_directories(agentDirectory());
  chmod(level.c_str(), 0700);
  testsupport::writeFile(agentDirectory() / "install", "theirs");
  EXPECT_EQ(scriptPath(cache), "");
  EXPECT_EQ(messages(), Messages{base::cacheNotPrivateMessage(agentDirectory().string())});
}

}  // namespace
}  // namespace cache
