/*
 * Makes real temporary directories and checks their place, mode, removal and the reasons for
 * refusing a parent. TMPDIR belongs to the whole process, so the tests that change it do so
 * through a ScopedEnvironment. Two tests depend on who runs them: the one about missing write
 * permission is skipped for root, the one about another user's link for everybody else.
 */
#include "env/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <optional>

#include "base/messages.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

// "/tmp/vx" and six letters or digits.
bool isTemporaryDirectoryName(const std::string& path) {
  const std::string prefix = "/tmp/vx";
  // The length, 7 + 6 = 13, is checked first, so substr never starts beyond the end. The lambda
  // takes unsigned char because isalnum is undefined for negative values.
  return path.size() == prefix.size() + 6 && path.starts_with(prefix) &&
         std::ranges::all_of(path.substr(prefix.size()),
                             [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(TemporaryDirectory, IsPrivateAndGoesWithEverythingInIt) {
  std::string path;
  {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.create().ok());
    // Copied, because the path is needed after the object and its own string are gone at the end
    // of the block.
    path = directory.path();
    // Expects the default parent, so this counts on TMPDIR being unset or leading to /tmp.
    EXPECT_TRUE(isTemporaryDirectoryName(path)) << path;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // A nested, filled tree with a blank and a quote in its names: removing just an empty
    // directory would not be enough.
    std::filesystem::create_directories(path + "/sub dir/it's");
    testsupport::writeFile(path + "/sub dir/it's/file", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryDirectory, GoesWhereTmpdirSaysWhenThatIsAnAbsoluteDirectory) {
  testsupport::TemporaryTestDirectory elsewhere;
  const std::string file = (elsewhere / "file").string();
  testsupport::writeFile(file, "");
  // The fallbacks fail different checks in temporaryParent: the empty and the relative value lack
  // the leading slash, the missing one fails stat, and the file is no directory. A trailing slash
  // is dropped from a usable value.
  struct Case {
    std::optional<std::string> tmpdir;
    std::string parent;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {elsewhere.path().string(), elsewhere.path().string()},
      {elsewhere.path().string() + "/", elsewhere.path().string()},
      {"relative", "/tmp"},
      {(elsewhere / "missing").string(), "/tmp"},
      {file, "/tmp"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnvironment environment;
    environment.assign("TMPDIR", c.tmpdir);
    EXPECT_EQ(temporaryParent(), c.parent);
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.create().ok());
    // create() builds its path from the resolved parent, so this equality also needs a parent
    // without links in it.
    EXPECT_EQ(std::filesystem::path(directory.path()).parent_path().string(), c.parent);
  }
}

TEST(TemporaryDirectory, ReportsWhyNoneCouldBeMade) {
  testsupport::TemporaryTestDirectory locked;
  // The owner may still list and enter the directory but not write to it, so the trust walk passes
  // and mkdirat is what fails.
  chmod(locked.path().c_str(), 0500);
  testsupport::ScopedEnvironment environment;
  environment.set("TMPDIR", locked.path().string());
  TemporaryDirectory directory;
  const base::Status status = directory.create();
  // Restored before the skip and the checks, so that the directory is writable again on either way
  // out.
  chmod(locked.path().c_str(), 0700);
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  EXPECT_EQ(directory.path(), "");
  EXPECT_EQ(status.lines(), std::vector<std::string>{base::temporaryDirectoryFailedMessage(
                                locked.path().string(), "Permission denied")});
}

TEST(TemporaryDirectory, RefusesAParentAnotherUserCouldRewrite) {
  testsupport::TemporaryTestDirectory shared;
  // Writable by all and without the sticky bit, so any user could rename entries here.
  chmod(shared.path().c_str(), 0777);
  testsupport::ScopedEnvironment environment;
  environment.set("TMPDIR", shared.path().string());
  TemporaryDirectory directory;
  const base::Status status = directory.create();
  EXPECT_EQ(directory.path(), "");
  EXPECT_EQ(status.lines(),
            std::vector<std::string>{base::temporaryDirectoryFailedMessage(
                shared.path().string(),
                "another user can rename entries in " + shared.path().string())});
  // The refusal comes before anything is made, so nothing may be left behind.
  EXPECT_TRUE(std::filesystem::is_empty(shared.path()));
}

TEST(TemporaryDirectory, IsMadeWhereTmpdirsLinksLeadWhenNobodyElseOwnsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  testsupport::TemporaryTestDirectory root;
  chmod(root.path().c_str(), 0755);
  const std::filesystem::path target = root / "target";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(root / "sticky");
  // The sticky bit lets everyone add entries but keeps others from renaming ours, so this
  // directory passes the walk and the owner of the link decides.
  chmod((root / "sticky").c_str(), 01777);
  const std::filesystem::path ours = root / "sticky/ours";
  const std::filesystem::path theirs = root / "sticky/theirs";
  std::filesystem::create_directory_symlink(target, ours);
  std::filesystem::create_directory_symlink(target, theirs);
  // lchown changes the link itself, not its target: both links lead to the same place and differ
  // in their owner.
  ASSERT_EQ(lchown(theirs.c_str(), 54321, 54321), 0);

  testsupport::ScopedEnvironment environment;
  environment.set("TMPDIR", ours.string());
  {
    TemporaryDirectory directory;
    ASSERT_TRUE(directory.create().ok());
    // The path handed on holds no link anyone could re-point.
    EXPECT_EQ(std::filesystem::path(directory.path()).parent_path(), target);
  }
  environment.set("TMPDIR", theirs.string());
  TemporaryDirectory directory;
  EXPECT_EQ(directory.create().lines(),
            std::vector<std::string>{base::temporaryDirectoryFailedMessage(
                theirs.string(), base::foreignLinkReason(theirs.string()))});
  EXPECT_EQ(directory.path(), "");
  // Shows both that the first directory was removed through its resolved path and that the refused
  // link led to nothing being made.
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(TemporaryDirectory, EachIsDistinct) {
  // Both exist at once; a name already taken makes mkdirat fail with EEXIST, and another is drawn.
  TemporaryDirectory first, second;
  ASSERT_TRUE(first.create().ok());
  ASSERT_TRUE(second.create().ok());
  EXPECT_NE(first.path(), second.path());
}

}  // namespace
}  // namespace env
