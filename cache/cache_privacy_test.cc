/*
 * Builds a real cache tree under a temporary HOME, spoils one entry at a time and checks which
 * path is reported. The fixture makes every level private first, so whatever a test then changes
 * is the only reason for a refusal. The table test runs the fixture's setup again for each case
 * and removes the tree afterwards, which keeps the cases independent of one another.
 */
#include "cache/cache_privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace cache {
namespace {

namespace fs = std::filesystem;

// Must differ from the effective uid of the test run, or the chown cases would plant nothing.
constexpr uid_t kUnusedUid = 54321;

class CachePrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HOME", home_.path().string());
    cache_ = home_.path() / ".vexora/app_installer_cache/Q7734c/hostx64";
    fs::create_directories(cache_ / "installagent");
    // create_directories follows the umask, which may leave group write on, so each level is set
    // to 0700 explicitly. The loop climbs from installagent and stops before the home directory
    // itself, which is not part of the cache.
    for (fs::path level = cache_ / "installagent"; level != home_.path();
         level = level.parent_path())
      chmod(level.c_str(), 0700);
    testsupport::writeFile(cache_ / ".validatestring", "ETag: \"1\"\r");
  }
  testsupport::TemporaryTestDirectory home_;
  testsupport::ScopedEnvironment environment_;
  fs::path cache_;
};

TEST_F(CachePrivacyTest, APrivateCachePasses) {
  EXPECT_EQ(firstNonPrivateCacheEntry(), "");
  EXPECT_TRUE(checkCachePrivacy(testsupport::captureMessage));
  EXPECT_TRUE(testsupport::takeCapturedMessages().empty());
}

TEST_F(CachePrivacyTest, AMissingCachePasses) {
  // With the topmost level gone the walk ends at its first step, and a cache not yet made counts
  // as private.
  fs::remove_all(home_.path() / ".vexora");
  EXPECT_EQ(firstNonPrivateCacheEntry(), "");
}

TEST_F(CachePrivacyTest, NamesTheFirstLevelThatIsNotPrivate) {
  // Lies beside .vexora rather than in it, so it survives the removal after each case and the
  // links can keep pointing to it.
  const fs::path outside = home_.path() / "elsewhere";
  fs::create_directory(outside);
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::path reported;
  } cases[] = {
      {"another user's level",
       [&] { chown((home_ / ".vexora/app_installer_cache").c_str(), kUnusedUid, kUnusedUid); },
       home_ / ".vexora/app_installer_cache"},
      {"a level writable by all", [&] { chmod((cache_ / "..").c_str(), 0777); },
       home_ / ".vexora/app_installer_cache/Q7734c"},
      {"a level writable by the group", [&] { chmod((home_ / ".vexora").c_str(), 0770); },
       home_ / ".vexora"},
      {"a link in place of installagent",
       [&] {
         fs::remove_all(cache_ / "installagent");
         fs::create_directory_symlink(outside, cache_ / "installagent");
       },
       cache_ / "installagent"},
      {"a link as .validatestring",
       [&] {
         fs::remove(cache_ / ".validatestring");
         // The target is never created: the link itself is what gets refused, whether or not it
         // leads anywhere.
         fs::create_symlink(outside / "tag", cache_ / ".validatestring");
       },
       cache_ / ".validatestring"},
      {"another user's .validatestring",
       [&] { chown((cache_ / ".validatestring").c_str(), kUnusedUid, kUnusedUid); },
       cache_ / ".validatestring"},
      {"a link as .lock",
       [&] { fs::create_symlink(outside / "lock", cache_ / ".lock"); },
       cache_ / ".lock"},
  };
  for (Case& c : cases) {
    // Rebuilds the tree that the previous case removed; in the first round it merely repeats what
    // the framework has already done.
    SetUp();
    c.plant();
    EXPECT_EQ(firstNonPrivateCacheEntry(), c.reported.string()) << c.name;
    EXPECT_FALSE(checkCachePrivacy(testsupport::captureMessage));
    EXPECT_EQ(testsupport::takeCapturedMessages(),
              std::vector<std::string>{
                  "Error: The install agent cache " + c.reported.string() +
                  " is not private to the current user. Remove it and rerun the installer."})
        << c.name;
    // Without this a planted link or a widened mode would still be there for the next case.
    fs::remove_all(home_.path() / ".vexora");
  }
}

}  // namespace
}  // namespace cache
