/*
 * Checks AgentCache against real directories, archives and file locks, with HOME pointed at a
 * temporary directory so that each test has a cache of its own. The fixture turns a failed status
 * into captured message lines, so a test can compare both the outcome and the exact lines a user
 * would read. Table tests remove the `.vexora` tree before each row and open a new AgentCache,
 * since state on disk would otherwise carry over. Other runs are played inside the same process,
 * by a second AgentCache or by a separately opened descriptor of the lock file, and the wait bound
 * is set to 0 where a run has to give up at once.
 */
#include "cache/agent_cache.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_archive.h"

namespace cache {
namespace {

namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

// Shared ground of the tests: a home directory the cache is made in, a work directory for archives
// and private copies, and helpers that collect refusals as message lines. A test opens its own
// AgentCache, usually after setting HOME or spoiling the tree, because open() is where the levels
// are made and checked.
class AgentCacheTest : public ::testing::Test {
 protected:
  // HOME has to be set before a test calls open(), which finds the cache below it. Taking the
  // captured messages here empties the collector, so that lines from an earlier test cannot enter
  // an exact comparison.
  void SetUp() override {
    environment_.set("HOME", home_.path().string());
    testsupport::takeCapturedMessages();
  }
  void TearDown() override { testsupport::takeCapturedMessages(); }

  // The path is spelled out by hand rather than asked of AgentCache, so a change of the layout in
  // the cache shows up as failures here.
  fs::path cacheDirectory() const {
    return home_.path() / ".vexora/app_installer_cache/Q7734c/hostx64";
  }
  fs::path agentDirectory() const { return cacheDirectory() / "installagent"; }

  // Opens the cache; the refusal it read goes to the messages.
  bool open(AgentCache& cache) { return succeeded(cache.open()); }
  // Reading the messages also empties them: a second call gives only what came since. The table
  // tests rely on this to compare each row's lines alone, and some calls below discard the result
  // just to drop lines about waiting.
  Messages messages() { return testsupport::takeCapturedMessages(); }

  // Forwards the status's lines into the same capture that serves as the message sink, in the
  // order they arrive, so messages() shows both what was said during a call and the refusal it
  // ended with. Lines are forwarded for a successful status too, so an unexpected one would be
  // noticed.
  static bool succeeded(const base::Status& status) {
    for (const std::string& line : status.lines()) testsupport::captureMessage(line, true);
    return status.ok();
  }

  // An agent archive with these files; `install` is executable.
  std::string archiveOf(const std::vector<testsupport::ZipEntry>& files) {
    // The counter gives every archive of a test a new name, so several can exist at once, as in
    // tables that build one per row, and none is written over another.
    const fs::path archive = work_ / ("agent-" + std::to_string(++archives_) + ".zip");
    testsupport::writeZip(archive, files);
    return archive.string();
  }

  // Takes the lock exclusively, as replaceAgent demands, and returns with it still held. A test
  // that then plays another run must call releaseLock() first. It goes round install(), so it puts
  // an agent in place without the comparison of signing times that install() makes.
  bool replace(AgentCache& cache, const std::string& archive, const AgentRecord& record) {
    return succeeded(cache.own(testsupport::captureMessage)) &&
           succeeded(cache.replaceAgent(archive, record));
  }

  // An empty string stands for a refusal, whose lines are then found in messages(); an accepted
  // path is never empty, as it ends in the script's name.
  std::string scriptPath(AgentCache& cache) {
    std::string script;
    return succeeded(cache.agentScriptPath(&script)) ? script : "";
  }

  // Tells a missing record file (nullopt) from one that exists but is empty (""), a difference the
  // tests of removed records depend on.
  std::optional<std::string> fileIn(const std::string& name) const {
    const fs::path path = cacheDirectory() / name;
    if (!fs::exists(path)) return std::nullopt;
    return testsupport::readFile(path);
  }

  // Entries of the cache directory beside the ones that belong there.
  std::vector<std::string> strayEntries() const {
    // Anything not named here counts as stray, including half-unpacked agents and `.new` files.
    // `.agentkeytimes` is not in the list, so a test that installs an agent with both a key and a
    // signing time would see that file reported.
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(cacheDirectory())) {
      std::string name = entry.path().filename();
      if (name != "installagent" && name != ".validatestring" && name != ".agentkeyid" &&
          name != ".agentsource" && name != ".agentsignedat" && name != ".agentprobe" &&
          name != ".lock" &&
            !name.starts_with(".downloadlock-"))
        stray.push_back(name);
    }
    return stray;
  }

  // Members are destroyed in reverse order, so the environment goes first, before the directories
  // that HOME may point into.
  testsupport::TemporaryTestDirectory home_{"vx-cache-home"};
  testsupport::TemporaryTestDirectory work_{"vx-cache-work"};
  int archives_ = 0;
  testsupport::ScopedEnvironment environment_;
};

TEST_F(AgentCacheTest, OpensByMakingPrivateLevelsWhateverTheUmask) {
  // With a umask of 0 nothing is masked from the modes the cache asks for, so a level made with
  // 0777 would really get 0777. The old umask is put back before the first ASSERT, which returns
  // from the test on failure and would leave the whole process with umask 0.
  const mode_t previous = umask(0);
  AgentCache cache;
  const bool opened = open(cache);
  umask(previous);
  ASSERT_TRUE(opened) << testing::PrintToString(messages());
  EXPECT_EQ(cache.directory(), cacheDirectory().string() + "/");
  // Walks upwards from the platform directory and stops at the home directory, which is not the
  // cache's to restrict: hostx64, Q7734c, app_installer_cache and .vexora are checked, four levels
  // in all.
  for (fs::path level = cacheDirectory(); level != home_.path(); level = level.parent_path())
    EXPECT_EQ(testsupport::permissionsOf(level), 0700u) << level;
  EXPECT_EQ(testsupport::permissionsOf(cacheDirectory() / ".lock"), 0600u);
  EXPECT_FALSE(fs::exists(agentDirectory())) << "made when an agent is installed";
  EXPECT_TRUE(messages().empty());
}

TEST_F(AgentCacheTest, MakesAMissingHomeDirectory) {
  // Two levels are missing above the cache, `not` and `not/yet`, so making only the last one would
  // not be enough.
  environment_.set("HOME", (home_ / "not/yet").string());
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  EXPECT_TRUE(fs::is_directory(home_ / "not/yet/.vexora/app_installer_cache/Q7734c/hostx64"));
}

TEST_F(AgentCacheTest, RefusesTheFirstLevelThatIsNotPrivate) {
  const fs::path outside = home_ / "elsewhere";
  // Each row spoils one place in an otherwise good cache, and the refusal must name exactly that
  // place. The linked platform leads to a directory that is the user's own with mode 0700, so the
  // link itself is the only thing wrong with it. Directories are made first and then given their
  // mode with chmod, because the umask would cut bits from a mode given at creation.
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
    // Removing the tree above deletes a link to this directory but not the directory itself, so it
    // needs a removal of its own before it can be made again.
    fs::remove_all(outside);
    {
      // A first cache makes the good levels and is closed again at the end of the block, so the
      // spoiled tree is met by a new open() and not by descriptors that were checked earlier.
      AgentCache made;
      ASSERT_TRUE(open(made));
    }
    // The lock file from the first open has to go before a link can be made at its name. It is
    // removed in each row, before the spoiling, while the path still leads through the real
    // platform directory; where the row spoils something else, a missing lock file is no obstacle.
    fs::remove(cacheDirectory() / ".lock");
    c.spoil(c.level);
    AgentCache cache;
    EXPECT_FALSE(open(cache));
    EXPECT_EQ(messages(), Messages{base::cacheNotPrivateMessage(c.level.string())});
  }
}

// What stands in the way is the user's own or the system's, not another
// user's: the line names where the cache could not be made, and why.
TEST_F(AgentCacheTest, ALevelThatCannotBeMadeNamesWhereAndWhy) {
  const fs::path file = home_ / "a-file";
  // `spoil` puts a file where a directory is needed, `where` is the path the first line must name
  // and `advice` the second line. All rows end in ENOTDIR, yet the advice differs: a file among
  // the cache's levels is itself the thing to deal with, while for an unusable HOME the user is
  // told to change HOME. In the last row the line names HOME as set, not the file above it.
  struct Case {
    const char* name;
    std::string home;
    std::function<void()> spoil;
    std::string where;
    std::string advice;
  } cases[] = {
      {"FileAsLevel", home_.path().string(),
       [&] { testsupport::writeFile(home_ / ".vexora/app_installer_cache", ""); },
       (home_ / ".vexora/app_installer_cache").string(),
       base::cacheCreateAdvice((home_ / ".vexora/app_installer_cache").string(), ENOTDIR)},
      // HOME itself is what the user changes, not the file it names.
      {"HomeIsAFile", file.string(), [&] { testsupport::writeFile(file, ""); },
       file.string(), "Set HOME to a directory of your own and rerun the installer."},
      {"HomeBelowAFile", (file / "home").string(), [&] { testsupport::writeFile(file, ""); },
       (file / "home").string(), "Set HOME to a directory of your own and rerun the installer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    fs::remove_all(file);
    fs::create_directories(home_ / ".vexora");
    // create_directories leaves a mode that depends on the umask. With 0700 the level above the
    // file is as private as the cache itself makes it, so the file is the one obstacle left.
    chmod((home_ / ".vexora").c_str(), 0700);
    c.spoil();
    environment_.set("HOME", c.home);
    AgentCache cache;
    EXPECT_FALSE(open(cache));
    EXPECT_EQ(messages(), (Messages{base::cacheCreateFailedMessage(c.where, ENOTDIR), c.advice}));
  }
}

// A download lock that is not the user's own file keeps nothing apart: the
// run is refused before it downloads. Each agent URL has its own, so a slow
// server holds up no run for another agent.
TEST_F(AgentCacheTest, DownloadLocksArePerAgentAndMustBeTheUsersOwn) {
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  const std::string a = "https://a.example/agent.zip";
  const std::string b = "https://b.example/agent.zip";
  // The name must depend on the URL alone: different for two agents, or they would wait for each
  // other, and the same on each call, or two runs for one agent would lock different files.
  EXPECT_NE(downloadLockFileName(a), downloadLockFileName(b));
  EXPECT_EQ(downloadLockFileName(a), downloadLockFileName(a));
  bool claimed = false;
  ASSERT_TRUE(succeeded(cache.claimDownload(a, testsupport::captureMessage, &claimed)));
  EXPECT_TRUE(claimed);
  // A second cache object stands for another run. It claims b while the first still holds a, which
  // succeeds only if the two claims are separate locks.
  AgentCache other;
  ASSERT_TRUE(open(other));
  EXPECT_TRUE(succeeded(other.claimDownload(b, testsupport::captureMessage, &claimed)));
  EXPECT_TRUE(claimed);
  EXPECT_EQ(testsupport::permissionsOf(cacheDirectory() / downloadLockFileName(a)), 0600u);
  EXPECT_TRUE(messages().empty()) << "nobody waited";

  const fs::path planted = cacheDirectory() / downloadLockFileName("https://c.example/x.zip");
  fs::create_symlink("/etc/hostname", planted);
  EXPECT_FALSE(succeeded(cache.claimDownload("https://c.example/x.zip",
                                             testsupport::captureMessage, &claimed)));
  // The flag is still true from the claim of b, so false here means that the refused call wrote
  // it: a caller that looks only at the flag does not take a refusal for a claim.
  EXPECT_FALSE(claimed);
  EXPECT_EQ(messages(), Messages{base::cacheNotPrivateMessage(planted.string())});
}

// A FIFO at a lock's name (a leftover, or made by hand) would hold open()
// until some writer came: it is refused at once as no file of the user's.
TEST_F(AgentCacheTest, AFifoAtALockIsRefusedWithoutWaiting) {
  const std::string url = "https://a.example/agent.zip";
  const struct {
    const char* name;
    std::string file;
  } cases[] = {{"the cache lock", ".lock"}, {"a download lock", downloadLockFileName(url)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    {
      AgentCache made;
      ASSERT_TRUE(open(made));
    }
    const fs::path fifo = cacheDirectory() / c.file;
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The attempt runs on a thread of its own so that the test can give up waiting for it. With
    // the FIFO at the cache lock, open() itself must fail; with the FIFO at the download lock,
    // open() passes and claimDownload() must fail. Either way the returned status carries the
    // refusal.
    auto attempt = std::async(std::launch::async, [&] {
      AgentCache cache;
      base::Status status = cache.open();
      bool claimed = false;
      if (status.ok()) status = cache.claimDownload(url, testsupport::captureMessage, &claimed);
      return status;
    });
    // Ten seconds is far more than a refusal takes. A future from std::async waits for its thread
    // when it is read or destroyed, so without the writer below a blocked open() would hang the
    // whole test program instead of failing one test.
    if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets the blocked open() return, so that the test ends.
      const base::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "open() waited at the FIFO";
    }
    const base::Status status = attempt.get();
    EXPECT_EQ(status.lines(), Messages{base::cacheNotPrivateMessage(fifo.string())});
  }
}

TEST_F(AgentCacheTest, RefusesARootAnotherUserCouldRewrite) {
  // Whoever may rename entries in the root could swap the checked tree for
  // theirs between the check and the agent's start.
  const fs::path shared = home_ / "shared";
  // The writable directory lies above HOME, which does not exist yet. The refusal must name this
  // parent, and come before any cache level is made below it.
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
  // For the stored values nullopt means that the record file is not written at all, while ""
  // writes an empty one. `storedSource` comes last with a default, so that rows not about the
  // source can leave it out. Rows whose wanted source is empty are current whatever source is
  // stored, as an empty one is not compared.
  struct Case {
    const char* name;
    bool script;
    std::optional<std::string> stored;
    std::optional<std::string> storedKey;
    AgentRecord wanted;
    bool current;
    std::optional<std::string> storedSource = "https://a/agent.zip";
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
      {"SourceNotRecorded", true, line, std::nullopt, {line, "", "https://c/agent.zip"}, true,
       std::nullopt},
      // A record that cannot be read whole vouches for nothing: it is no
      // missing record that any source would match.
      {"SourceTooLongToRead", true, line, std::nullopt, {line, "", "https://c/agent.zip"}, false,
       "https://a/" + std::string(size_t{70} * 1024, 'a')},
      {"SourceOfItsOwnTooLongToRead", true, line, std::nullopt,
       {line, "", "https://a/" + std::string(size_t{70} * 1024, 'a')}, false,
       "https://a/" + std::string(size_t{70} * 1024, 'a')},
      // Long URLs are recorded and read back.
      {"LongSourceMatching", true, line, std::nullopt,
       {line, "", "https://a/" + std::string(4200, 'a')}, true,
       "https://a/" + std::string(4200, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    // The agent's directory exists in the row without a script too, so that row fails for the
    // missing script and not for a missing directory. The files are written directly, past
    // replaceAgent, because some rows need contents the cache would not record itself.
    fs::create_directory(agentDirectory());
    if (c.script) testsupport::writeFile(agentDirectory() / "install", "#!/bin/sh\n");
    if (c.stored) testsupport::writeFile(cacheDirectory() / ".validatestring", *c.stored);
    if (c.storedKey) testsupport::writeFile(cacheDirectory() / ".agentkeyid", *c.storedKey);
    if (c.storedSource) testsupport::writeFile(cacheDirectory() / ".agentsource", *c.storedSource);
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
  // Mode 0555 forbids removing `locked/file`, since deleting an entry needs write permission on
  // its directory. Clearing away the old agent therefore takes more than a plain recursive removal
  // for a user without special rights.
  chmod((agentDirectory() / "locked").c_str(), 0555);
  testsupport::writeFile(cacheDirectory() / ".validatestring", "ETag: \"old\"\r");
  testsupport::writeFile(cacheDirectory() / ".agentkeyid", "0000000000000001");
  // What killed runs leave behind.
  fs::create_directories(cacheDirectory() / ".installagent-new-99999/half");
  fs::create_directories(cacheDirectory() / ".installagent-old-99998");
  testsupport::writeFile(cacheDirectory() / ".validatestring.new", "ETag: \"ha");
  testsupport::writeFile(cacheDirectory() / ".agentprobe.new", "GE");

  // The signing time is left empty, so no record of signing times is expected in the listing of
  // stray entries. The validate string keeps its trailing "\r", and the checks below want it back
  // byte for byte.
  const AgentRecord record{"ETag: \"new\"\r", "0C0182424AC6F2A5", "https://a/agent.zip", "",
                           "GET"};
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "new", 0755}, {"tool", "x"}}), record))
      << testing::PrintToString(messages());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "new");
  EXPECT_FALSE(fs::exists(agentDirectory() / "locked"));
  EXPECT_EQ(fileIn(".validatestring"), record.validateString);
  EXPECT_EQ(fileIn(".agentkeyid"), record.keyId);
  EXPECT_EQ(fileIn(".agentsource"), record.source);
  EXPECT_EQ(fileIn(".agentprobe"), "GET");
  // Covers the unpacked and the moved-aside agents planted above as well as the unfinished `.new`
  // files, and also whatever this replacement itself used on the way.
  EXPECT_EQ(strayEntries(), std::vector<std::string>{}) << "leftovers of killed runs go";
  EXPECT_EQ(testsupport::permissionsOf(agentDirectory()), 0700u);
  EXPECT_TRUE(cache.isCurrent(record));
  EXPECT_EQ(scriptPath(cache), (agentDirectory() / "install").string());

  // An agent without a line or key is recorded by neither: never current.
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "newer", 0755}}), {"", ""}));
  EXPECT_EQ(fileIn(".validatestring"), std::nullopt);
  EXPECT_EQ(fileIn(".agentkeyid"), std::nullopt);
  EXPECT_EQ(fileIn(".agentsource"), std::nullopt);
  EXPECT_EQ(fileIn(".agentprobe"), std::nullopt) << "the new agent's server answers HEAD";
  EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "newer");
}

// What a run may ask the server with: the record of the agent in place,
// only when it came from this URL under this key, as isCurrent decides.
TEST_F(AgentCacheTest, TheRecordForAUrlIsTheAgentsOnlyWhenItCameFromThere) {
  const std::string line = "ETag: \"v1\"\r";
  const std::string keyId = "0C0182424AC6F2A5";
  const std::string source = "https://a/agent.zip";
  // All five fields are recorded, so that a field missing from the answer is due to recordFor and
  // not to the setup.
  const AgentRecord stored{line, keyId, source, "1700000000", "GET"};
  const AgentRecord none{};
  // With no key wanted, the expected key id is empty although one is recorded: the answer carries
  // the key that was asked for, not the one on disk. `signedAt` is empty in the expected records
  // and is not among the fields compared below.
  const struct {
    const char* name;
    std::string keyId;
    std::string source;
    bool script;
    AgentRecord expected;
  } cases[] = {
      {"SameKeyAndSource", keyId, source, true, {line, keyId, source, "", "GET"}},
      {"NoKeyWanted", "", source, true, {line, "", source, "", "GET"}},
      {"OtherSource", keyId, "https://b/agent.zip", true, none},
      {"OtherKey", "0000000000000001", source, true, none},
      {"NoScript", keyId, source, false, none},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / ".vexora");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    ASSERT_TRUE(replace(cache, archiveOf({{"install", "x", 0755}}), stored));
    // Only the script goes; the record files stay complete. A record without a runnable agent must
    // give nothing, or the server could be asked about an agent that cannot be started.
    if (!row.script) fs::remove(agentDirectory() / "install");
    const AgentRecord found = cache.recordFor(row.keyId, row.source);
    EXPECT_EQ(found.validateString, row.expected.validateString);
    EXPECT_EQ(found.keyId, row.expected.keyId);
    EXPECT_EQ(found.source, row.expected.source);
    EXPECT_EQ(found.probeMethod, row.expected.probeMethod);
  }
}

TEST_F(AgentCacheTest, AFailedReplacementLeavesTheOldAgentAndRecord) {
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  const AgentRecord old{"ETag: \"old\"\r", ""};
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "old", 0755}}), old));
  // What a network's login page would deliver in place of the archive: a file that exists and can
  // be read but is no zip.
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
    // Keeps just the last lines, as many as the row expects. With two lines from unzip and one of
    // ours, three were said, the first two are erased and ours is compared. A row that expects
    // none erases everything, so for the missing archive only the failure and the untouched cache
    // are checked, not the wording.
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
  // isCurrent keeps the agent's directory open, and agentScriptPath later compares the path with
  // the directories that were checked.
  ASSERT_TRUE(cache.isCurrent({"ETag: \"1\"\r", ""}));
  // Someone moves our tree aside and puts an identical-looking one of
  // theirs in its place.
  const fs::path level = home_ / ".vexora/app_installer_cache";
  // Open descriptors follow a renamed directory, so the cache still holds the real tree at its new
  // place while the path leads to the new one. Checking through the descriptors alone would not
  // notice; the path has to be walked again and compared with them.
  fs::rename(level, home_ / "moved");
  fs::create_directories(agentDirectory());
  chmod(level.c_str(), 0700);
  testsupport::writeFile(agentDirectory() / "install", "theirs");
  EXPECT_EQ(scriptPath(cache), "");
  EXPECT_EQ(messages(), Messages{base::cacheNotPrivateMessage(agentDirectory().string())});
}

TEST_F(AgentCacheTest, TheScriptPathIsTheWalkedOneWithNoLinkLeft) {
  // A home reached through a link of the user's own: the shell gets the
  // path the walk checked, not one whose link could be re-pointed.
  const fs::path real = home_ / "real-home";
  fs::create_directory(real);
  fs::create_directory_symlink(real, home_ / "home-link");
  environment_.set("HOME", (home_ / "home-link").string());
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  ASSERT_TRUE(replace(cache, archiveOf({{"install", "ours", 0755}}), {"ETag: \"1\"\r", ""}));
  ASSERT_TRUE(cache.isCurrent({"ETag: \"1\"\r", ""}));
  // The expected path starts at the real directory, with `home-link` gone. The comparison also
  // needs the temporary directory's own path to be free of links, since those would be resolved as
  // well.
  EXPECT_EQ(scriptPath(cache),
            (real / ".vexora/app_installer_cache/Q7734c/hostx64/installagent/install").string());
}

TEST_F(AgentCacheTest, AnAgentTheSameKeySignedEarlierIsNotInstalled) {
  const std::string url = "https://a/agent.zip";
  const std::string keyA = "0C0182424AC6F2A5", keyB = "0000000000000001";
  // In the refused rows the agent in place was signed at 200, which is why the checks below can
  // name 200 outright. An equal time passes, so the same agent can be installed again. A missing
  // time counts against the offered agent only when one is known for its key.
  struct Case {
    const char* name;
    std::string installedKey, installedAt;  // the agent in place
    std::string offeredKey, offeredAt;      // the one downloaded
    bool replaced;
  } cases[] = {
      {"Later", keyA, "200", keyA, "300", true},
      {"SameTime", keyA, "200", keyA, "200", true},
      {"Earlier", keyA, "200", keyA, "100", false},
      {"NoTimeGiven", keyA, "200", keyA, "", false},
      {"NoneRecorded", keyA, "", keyA, "100", true},
      {"AnotherKeysAgent", keyB, "200", keyA, "100", true},
      {"InstallerWithoutKey", keyA, "200", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    ASSERT_TRUE(replace(cache, archiveOf({{"install", "installed", 0755}}),
                        {"ETag: \"1\"\r", c.installedKey, url, c.installedAt}));
    // replace() left the lock held exclusively. The flock() below has no LOCK_NB and uses a
    // separately opened descriptor, which conflicts even within one process, so it would wait
    // forever.
    cache.releaseLock();
    const std::optional<int64_t> offered =
        c.offeredAt.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(c.offeredAt));
    {
      // The same answer when other runs keep the cache and this run would
      // go on with a copy of its own: the copy is no way back either.
      testsupport::ScopedEnvironment noWait;
      // With a bound of 0, install() gives up on the exclusive lock at once while the other
      // descriptor shares it. An acceptable agent then gives an ok status with nothing installed,
      // which sends the caller to its own copy; an older one must still be refused.
      noWait.set("VX_CACHE_WAIT_TIMEOUT", "0");
      const base::Fd otherRun(::open((cacheDirectory() / ".lock").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(flock(otherRun.get(), LOCK_SH), 0);
      // Starts as true so that the false expected below has to be written by install(), on the
      // busy path and on the refusal alike.
      bool installed = true;
      const base::Status status = cache.install(archiveOf({{"install", "offered", 0755}}),
                                                {"ETag: \"2\"\r", c.offeredKey, url, c.offeredAt},
                                                testsupport::captureMessage, &installed);
      EXPECT_FALSE(installed);
      EXPECT_EQ(status.ok(), c.replaced);
      if (!c.replaced) {
        EXPECT_EQ(status.lines(),
                  std::vector<std::string>{base::olderAgentMessage(url, offered, 200)});
      }
      EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), "installed");
    }
    // The block has ended and with it the other run's descriptor and its lock, so the same offer
    // is now made to a free cache and, if accepted, really replaces the agent.
    bool installed = false;
    const base::Status status =
        cache.install(archiveOf({{"install", "offered", 0755}}),
                      {"ETag: \"2\"\r", c.offeredKey, url, c.offeredAt}, testsupport::captureMessage,
                      &installed);
    EXPECT_EQ(status.ok(), c.replaced);
    EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"),
              c.replaced ? "offered" : "installed");
    if (c.replaced) continue;
    EXPECT_EQ(status.lines(), std::vector<std::string>{base::olderAgentMessage(url, offered, 200)});
    EXPECT_EQ(fileIn(".validatestring"), "ETag: \"1\"\r") << "the record stays";
  }
}

// The one question a run asks about the agent its server offers, and what
// the cache does with the verified archive afterwards.
TEST_F(AgentCacheTest, DecidesWhatARunDoesAboutTheOfferedAgent) {
  // A row where another run holds the lock exclusively would otherwise wait for the normal bound
  // before decide() gives its answer.
  environment_.set("VX_CACHE_WAIT_TIMEOUT", "0");
  const std::string url = "https://a/agent.zip";
  const AgentRecord installed{"ETag: \"1\"\r", "", url};
  const AgentRecord newer{"ETag: \"2\"\r", "", url};
  using Kind = CacheDecision::Kind;
  // A shared lock elsewhere stops neither running the current agent nor deciding on a download,
  // because decide() only has to share the cache to look at it. An exclusive one keeps it from
  // looking at all, so even a matching agent ends in kOwnCopy.
  const struct {
    const char* name;
    AgentRecord wanted;
    int otherRun;  // the lock another run holds: 0, LOCK_SH (its agent runs) or LOCK_EX
    Kind kind;
  } cases[] = {
      {"current", installed, 0, Kind::kCurrent},
      {"current, another run's agent running", installed, LOCK_SH, Kind::kCurrent},
      {"current, a replacement that does not end", installed, LOCK_EX, Kind::kOwnCopy},
      {"another ETag", newer, 0, Kind::kDownload},
      {"another ETag, another run's agent running", newer, LOCK_SH, Kind::kDownload},
      {"another ETag, a replacement that does not end", newer, LOCK_EX, Kind::kOwnCopy},
      {"the same ETag from another URL", {installed.validateString, "", "https://b/a.zip"}, 0,
       Kind::kDownload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    // A copy of the run's own is unpacked here, and the previous row's would still be in the way.
    fs::remove_all(work_ / "installagent");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    ASSERT_TRUE(replace(cache, archiveOf({{"install", "installed", 0755}}), installed));
    cache.releaseLock();
    // Opened separately so that its flock() is independent of the cache's lock. It is opened in
    // each row, but locks nothing when `otherRun` is 0.
    const base::Fd otherRun(::open((cacheDirectory() / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    if (c.otherRun != 0) {
      ASSERT_EQ(flock(otherRun.get(), c.otherRun), 0);
    }
    CacheDecision decision;
    ASSERT_TRUE(succeeded(cache.decide(c.wanted, testsupport::captureMessage, &decision)));
    // Drops lines about waiting for the other run, which are not what this test compares.
    messages();
    EXPECT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::kCurrent) {
      EXPECT_EQ(decision.script, (agentDirectory() / "install").string());
      EXPECT_NE(cache.lockDescriptor(), -1) << "the agent runs with the lock held";
      continue;
    }
    EXPECT_EQ(cache.lockDescriptor(), -1) << "no lock held through the download";
    // While this run downloads into the cache, another run that needs the
    // same agent finds the claim taken; once the decision is spent, it is
    // free.
    const auto claimable = [&] {
      AgentCache another;
      bool claimed = false;
      EXPECT_TRUE(open(another));
      EXPECT_TRUE(succeeded(another.claimDownload(c.wanted.source, testsupport::captureMessage,
                                                  &claimed)));
      messages();
      return claimed;
    };
    // kDownload holds the claim inside `decision`, so the other run is turned away. kOwnCopy holds
    // none, as its archive will not serve anybody else.
    EXPECT_EQ(claimable(), c.kind == Kind::kOwnCopy);
    // The other run ends while this one downloads, so kDownload can now take the lock exclusively.
    // For kOwnCopy the cache is free as well by this time, yet the decision stands: the copy goes
    // to the work directory and the agent in place stays "installed".
    ASSERT_EQ(flock(otherRun.get(), LOCK_UN), 0);
    std::string script;
    ASSERT_TRUE(succeeded(cache.installVerified(archiveOf({{"install", "offered", 0755}}),
                                                c.wanted, work_.path().string(),
                                                testsupport::captureMessage,
                                                std::move(decision), &script)));
    // The decision was moved into the call and is used up there, so its claim must be free again
    // whichever way the agent was installed.
    EXPECT_TRUE(claimable());
    const fs::path expected = c.kind == Kind::kDownload ? agentDirectory() / "install"
                                                        : work_ / "installagent/install";
    EXPECT_EQ(script, expected.string());
    EXPECT_EQ(testsupport::readFile(script), "offered");
    EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"),
              c.kind == Kind::kDownload ? "offered" : "installed");
  }
}

// Another vendor's installer, or one without a key, replaces the agent and
// its records; how new an agent of key A was accepted must outlive that.
TEST_F(AgentCacheTest, RollbackProtectionOutlivesTheAgentInPlace) {
  const std::string url = "https://a/agent.zip";
  const std::string keyA = "0C0182424AC6F2A5", keyB = "0000000000000001";
  const std::string latest = "9223372036854775807";  // 19 digits: the largest time
  // The steps build on each other in one cache. A's 200 is followed by B's agent and an unsigned
  // one, so when A's 100 is offered nothing of A is in place any more, and it is still refused
  // against 200. Times are kept per key: B at 400 fails against B's 500, though A was accepted at
  // 300 just before. Each refused step gives the time its line must name.
  struct Step {
    const char* name;
    std::string key, signedAt;
    bool accepted;
    std::optional<int64_t> refusedAgainst;  // the time the refusal names
  } steps[] = {
      {"A at 200", keyA, "200", true, std::nullopt},
      {"B's agent", keyB, "500", true, std::nullopt},
      {"an unsigned agent", "", "", true, std::nullopt},
      {"A at 100, earlier than A's 200", keyA, "100", false, 200},
      {"A unstamped", keyA, "", false, 200},
      {"A at 300", keyA, "300", true, std::nullopt},
      {"B at 400, earlier than B's 500", keyB, "400", false, 500},
      {"A at the largest time", keyA, latest, true, std::nullopt},
      {"another unsigned agent", "", "", true, std::nullopt},
      {"A at 300 again", keyA, "300", false, INT64_MAX},
  };
  AgentCache cache;
  ASSERT_TRUE(open(cache));
  // A new ETag for each step keeps install() from finding the offered agent already in place and
  // keeping it, which would pass without testing the replacement.
  int etag = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string content = std::string("agent ") + step.name;
    bool installed = false;
    const base::Status status = cache.install(
        archiveOf({{"install", content, 0755}}),
        {"ETag: \"" + std::to_string(++etag) + "\"\r", step.key, url, step.signedAt},
        testsupport::captureMessage, &installed);
    cache.releaseLock();
    EXPECT_EQ(status.ok(), step.accepted);
    if (step.accepted) {
      EXPECT_EQ(testsupport::readFile(agentDirectory() / "install"), content);
    } else {
      const std::optional<int64_t> offered =
          step.signedAt.empty() ? std::nullopt
                                : std::optional<int64_t>(std::stoll(step.signedAt));
      EXPECT_EQ(status.lines(), Messages{base::olderAgentMessage(url, offered,
                                                                 *step.refusedAgainst)});
    }
  }
  // One line for each key, with its id, a space, the latest accepted time and a newline. Refused
  // offers and unsigned agents leave no trace. The whole content is compared, so the order of the
  // lines counts too.
  EXPECT_EQ(fileIn(".agentkeytimes"),
            "0000000000000001 500\n0C0182424AC6F2A5 " + latest + "\n");
}

// A record of signing times that cannot be read is no record to forget:
// every signed agent is refused until the user removes it.
TEST_F(AgentCacheTest, AnUnreadableRecordOfSigningTimesRefusesSignedAgents) {
  const std::string url = "https://a/agent.zip";
  const std::string keyA = "0C0182424AC6F2A5";
  // The offered agent is signed at 300, later than the 100 in the line cut short and the 1 and 2
  // of the doubled key, so reading those leniently would let it in. A line without its newline may
  // have lost digits: 100 could be the start of 1000. An empty file is a valid record of no keys.
  struct Case {
    const char* name;
    const char* file;     // the record's content
    const char* refused;  // the record file the line names; nullptr: accepted
  } cases[] = {
      {"garbage", "not a record\n", ".agentkeytimes"},
      {"a line cut short", "0C0182424AC6F2A5 100", ".agentkeytimes"},
      {"a time beyond 64 bits", "0C0182424AC6F2A5 99999999999999999999\n", ".agentkeytimes"},
      {"a key twice", "0C0182424AC6F2A5 1\n0C0182424AC6F2A5 2\n", ".agentkeytimes"},
      {"empty: no key accepted yet", "", nullptr},
      {"another key's time only", "0000000000000001 900\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".vexora");
    AgentCache cache;
    ASSERT_TRUE(open(cache));
    // Written after open(), so the content is first met by install(). The mode is set to 0600 so
    // that only the content can be the reason for a refusal.
    testsupport::writeFile(cacheDirectory() / ".agentkeytimes", c.file);
    ASSERT_EQ(chmod((cacheDirectory() / ".agentkeytimes").c_str(), 0600), 0);
    bool installed = false;
    const base::Status status =
        cache.install(archiveOf({{"install", "offered", 0755}}), {"ETag: \"1\"\r", keyA, url, "300"},
                      testsupport::captureMessage, &installed);
    cache.releaseLock();
    if (c.refused == nullptr) {
      EXPECT_TRUE(status.ok());
      continue;
    }
    EXPECT_EQ(status.lines(), Messages{base::unreadableSigningTimesMessage(
                                  (cacheDirectory() / c.refused).string())});
    // The cache was new, so an agent directory here would mean that something was put in place
    // before the record was read.
    EXPECT_FALSE(fs::exists(agentDirectory()));
    EXPECT_EQ(fileIn(".agentkeytimes"), c.file) << "the record stays as it was";
  }
}

}  // namespace
}  // namespace cache
