/*
 * Checks makeDirectories and removeTree on real directories below a temporary root. The creation
 * tests share a fixture that pins the umask, because the permissions mkdir leaves depend on it.
 * The removal tests build trees with awkward names, closed permissions or links, and look at both
 * what is gone and what must remain.
 */
#include "env/directories.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/owned_handles.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

namespace fs = std::filesystem;

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  // Under 022 neither 0700 nor 0755 loses a bit, so modes can be compared exactly. The mask is
  // process-wide; TearDown restores it even after a test has set its own.
  void SetUp() override { previousMask_ = umask(022); }
  void TearDown() override { umask(previousMask_); }
  testsupport::TemporaryTestDirectory root_;
  mode_t previousMask_ = 0;
};

TEST_F(MakeDirectoriesTest, CreatesEveryLevelOnceWithTheMode) {
  const std::string base = root_.path().string();
  // Doubled slashes give empty levels, which are skipped. With a trailing slash the final
  // makeDirectory finds "/f/g/" already made and returns 0.
  for (const char* suffix : {"/a/b/c", "//d//e", "/f/g/", "/h///i//"}) {
    std::string path = base + suffix;
    EXPECT_EQ(makeDirectories(path, 0700), 0) << path;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  for (const char* level : {"a", "a/b", "a/b/c", "d", "d/e", "f/g", "h/i"})
    EXPECT_EQ(testsupport::permissionsOf(root_ / level), 0700u) << level;
}

TEST_F(MakeDirectoriesTest, LeavesExistingLevelsAlone) {
  fs::create_directory(root_ / "kept");
  chmod((root_ / "kept").c_str(), 0755);
  // stat finds the directory, so mkdir is not called and 0755 stays although 0700 is asked for.
  EXPECT_EQ(makeDirectories((root_ / "kept").string(), 0700), 0);
  EXPECT_EQ(testsupport::permissionsOf(root_ / "kept"), 0755u);
  EXPECT_EQ(makeDirectories((root_ / "kept/new").string(), 0700), 0);
  EXPECT_EQ(testsupport::permissionsOf(root_ / "kept"), 0755u);
  EXPECT_EQ(testsupport::permissionsOf(root_ / "kept/new"), 0700u);
}

TEST_F(MakeDirectoriesTest, StopsAtAFileInTheMiddle) {
  testsupport::writeFile(root_ / "file", "x");
  errno = 0;
  // The -1 has to come from the level "file" itself: at "file/below" stat would fail and
  // makeDirectory would return 0 whatever mkdir did.
  EXPECT_EQ(makeDirectories((root_ / "file/below/deeper").string(), 0700), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(fs::exists(root_ / "file/below"));
}

TEST_F(MakeDirectoriesTest, UmaskStillApplies) {
  umask(077);
  // 0755 & ~077 leaves 0700.
  EXPECT_EQ(makeDirectories((root_ / "masked").string(), 0755), 0);
  EXPECT_EQ(testsupport::permissionsOf(root_ / "masked"), 0700u);
}

TEST(RemoveTree, RemovesTreesWhoseNamesNeedQuoting) {
  testsupport::TemporaryTestDirectory root;
  for (const char* name : {"with blank", "it's", "$HOME", "-rf", "`x`;y"}) {
    fs::path tree = root / name;
    fs::create_directories(tree / "inner");
    testsupport::writeFile(tree / "inner/file", "x");
    testsupport::writeFile(root / (std::string(name) + ".sibling"), "x");
    removeTree(tree.string());
    EXPECT_FALSE(fs::exists(tree)) << name;
    EXPECT_TRUE(fs::exists(root / (std::string(name) + ".sibling"))) << name;
  }
}

TEST(RemoveTree, EmptiesDirectoriesThatForbidWriting) {
  testsupport::TemporaryTestDirectory root;
  fs::path tree = root / "agent";
  fs::create_directories(tree / "locked/deeper");
  testsupport::writeFile(tree / "locked/deeper/file", "x");
  testsupport::writeFile(tree / "locked/file", "x");
  chmod((tree / "locked/deeper").c_str(), 0);
  // The removal adds the owner's bits from the top down: 0555 becomes 0755, then 0 becomes 0700,
  // each before that directory is listed.
  chmod((tree / "locked").c_str(), 0555);
  removeTree(tree.string());
  EXPECT_FALSE(fs::exists(tree));
}

TEST(RemoveTree, RemovesLinksWithoutFollowingThem) {
  testsupport::TemporaryTestDirectory root;
  fs::create_directories(root / "outside/kept");
  testsupport::writeFile(root / "outside/kept/file", "x");
  // Mode 0555 is a probe: had the removal followed the link, openForRemoval would have turned it
  // into 0755.
  chmod((root / "outside").c_str(), 0555);
  fs::create_directories(root / "tree");
  fs::create_directory_symlink(root / "outside", root / "tree/link");
  removeTree((root / "tree").string());
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root / "outside/kept/file"));
  struct stat status {};
  ASSERT_EQ(stat((root / "outside").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0555u);
  chmod((root / "outside").c_str(), 0755);
  // A link given as the path itself goes, its target stays.
  fs::create_directory_symlink(root / "outside", root / "link");
  removeTree((root / "link").string());
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(root / "outside/kept/file"));
  removeTree((root / "missing").string());
}

}  // namespace
}  // namespace env
