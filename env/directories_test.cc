#include "env/directories.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

namespace fs = std::filesystem;

mode_t permissions(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { previousMask_ = umask(022); }
  void TearDown() override { umask(previousMask_); }
  testsupport::TemporaryTestDirectory root_;
  mode_t previousMask_ = 0;
};

TEST_F(MakeDirectoriesTest, CreatesEveryLevelOnceWithTheMode) {
  const std::string base = root_.path().string();
  for (const char* suffix : {"/a/b/c", "//d//e", "/f/g/", "/h///i//"}) {
    std::string path = base + suffix;
    EXPECT_EQ(makeDirectories(path, 0700), 0) << path;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  for (const char* level : {"a", "a/b", "a/b/c", "d", "d/e", "f/g", "h/i"})
    EXPECT_EQ(permissions(root_ / level), 0700u) << level;
}

TEST_F(MakeDirectoriesTest, LeavesExistingLevelsAlone) {
  fs::create_directory(root_ / "kept");
  chmod((root_ / "kept").c_str(), 0755);
  EXPECT_EQ(makeDirectories((root_ / "kept").string(), 0700), 0);
  EXPECT_EQ(permissions(root_ / "kept"), 0755u);
  EXPECT_EQ(makeDirectories((root_ / "kept/new").string(), 0700), 0);
  EXPECT_EQ(permissions(root_ / "kept"), 0755u);
  EXPECT_EQ(permissions(root_ / "kept/new"), 0700u);
}

TEST_F(MakeDirectoriesTest, StopsAtAFileInTheMiddle) {
  testsupport::writeFile(root_ / "file", "x");
  errno = 0;
  EXPECT_EQ(makeDirectories((root_ / "file/below/deeper").string(), 0700), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(fs::exists(root_ / "file/below"));
}

TEST_F(MakeDirectoriesTest, UmaskStillApplies) {
  umask(077);
  EXPECT_EQ(makeDirectories((root_ / "masked").string(), 0755), 0);
  EXPECT_EQ(permissions(root_ / "masked"), 0700u);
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

TEST(RemoveTree, RunsNoCommandForAMissingPath) {
  testsupport::TemporaryTestDirectory root;
  // A stand-in rm on the search path records that it was run.
  fs::path marker = root / "rm-ran";
  testsupport::writeFile(root / "rm", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  chmod((root / "rm").c_str(), 0755);
  testsupport::ScopedEnvironment environment;
  environment.set("PATH", root.path().string() + ":/usr/bin:/bin");
  removeTree((root / "missing").string());
  EXPECT_FALSE(fs::exists(marker));
  fs::create_directory(root / "present");
  removeTree((root / "present").string());
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace env
