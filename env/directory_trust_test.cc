/*
 * Checks walkTrustedPath and othersMayCreateEntriesIn against real directories and links. A
 * fixture, run only as root, builds one tree mixing owners, modes and link targets; a table then
 * walks paths through it and compares the outcome, the entry blamed and the error. Further tests
 * cover relative paths and the limit on links. The last test needs no second owner, so it stands
 * outside the fixture and varies only the mode of one directory.
 */
#include "env/directory_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_server.h"

namespace env {
namespace {

namespace fs = std::filesystem;
using Outcome = TrustWalk::Outcome;

// Must differ from 0, which is also geteuid() whenever the fixture runs, so that ownedByUsOrRoot
// rejects it.
constexpr uid_t kOtherUid = 54321;

// A tree with every kind of level a walk can meet; another user's entries
// need root to be made.
class TrustWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
    // Paths in the tree lead through root_, which is judged like any other level: a group or world
    // write bit here without the sticky bit would end those walks early.
    chmod(root_.path().c_str(), 0755);
    directory("plain", 0755);
    directory("plain/dir", 0755);
    testsupport::writeFile(root_ / "plain/file", "");
    directory("open", 0777);
    // Acceptable by itself, so a refusal of "open/dir" can only come from the level above it.
    directory("open/dir", 0755);
    directory("group", 0775);
    directory("sticky", 01777);
    directory("sticky/mine", 0755);
    directory("sticky/theirs", 0755, kOtherUid);
    link("sticky/their-link", path("plain/dir"), kOtherUid);
    link("sticky/root-link", path("plain/dir"));
    directory("their-dir", 0755, kOtherUid);
    link("their-dir/root-link", path("plain/dir"));
    link("plain/relative", "../plain/./dir");
    link("plain/to-open", path("open/dir"));
    link("plain/to-their-link", path("sticky/their-link"));
    link("plain/to-root", "/");
    // Climbs past the top: leave() does nothing at "/", so surplus ".." names do no harm.
    link("plain/up", "../../../../../../../../..");
    // The walk meets loop-a at odd counts and loop-b at even ones. The 41st link, the first beyond
    // kMaxLinks, is therefore loop-a, which is the entry the table expects.
    link("loop-a", "loop-b");
    link("loop-b", "loop-a");
    // The walk blames the target it could not open, "missing", and not the link that led there.
    link("dangling", "missing");
  }

  std::string path(const std::string& name) const { return (root_ / name).string(); }

  void directory(const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directory(root_ / name);
    // Set separately because the umask could strip bits such as the 0022 in 0777 at creation.
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
  }
  void link(const std::string& name, const std::string& target, uid_t owner = 0) {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
    // lchown changes the link itself; chown would follow it and give the target away, or fail on a
    // dangling one.
    ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
  }

  testsupport::TemporaryTestDirectory root_;
};

// Expected entries name the first level that fails, so "sticky/their-link/.." is refused at the
// link before ".." is applied. A link's names go in front of those still to walk: "plain/up/tmp"
// reaches "/" first and then takes "tmp" from there. Resolved paths are compared with path(), so
// the temporary directory's own path must contain no links.
TEST_F(TrustWalkTest, JudgesEveryDirectoryAndLinkOnTheWay) {
  struct Case {
    std::string path;
    Outcome outcome;
    std::string entry;  // the resolved path when trusted
    int error = 0;
  } cases[] = {
      {"/", Outcome::kTrusted, "/"},
      {"/tmp", Outcome::kTrusted, "/tmp"},
      {path("plain/dir"), Outcome::kTrusted, path("plain/dir")},
      {path("plain//dir/./"), Outcome::kTrusted, path("plain/dir")},
      {path("plain/dir/../dir"), Outcome::kTrusted, path("plain/dir")},
      {path("open/dir"), Outcome::kOthersCanRename, path("open")},
      {path("group"), Outcome::kOthersCanRename, path("group")},
      {path("sticky/mine"), Outcome::kTrusted, path("sticky/mine")},
      {path("sticky/theirs"), Outcome::kOthersCanRename, path("sticky/theirs")},
      // Sticky keeps others from renaming root's link; not their own.
      {path("sticky/root-link"), Outcome::kTrusted, path("plain/dir")},
      {path("sticky/their-link"), Outcome::kForeignLink, path("sticky/their-link")},
      {path("sticky/their-link/.."), Outcome::kForeignLink, path("sticky/their-link")},
      {path("their-dir/root-link"), Outcome::kOthersCanRename, path("their-dir")},
      {path("plain/relative"), Outcome::kTrusted, path("plain/dir")},
      // A link's target is walked like the path itself.
      {path("plain/to-open"), Outcome::kOthersCanRename, path("open")},
      {path("plain/to-their-link"), Outcome::kForeignLink, path("sticky/their-link")},
      {path("plain/to-root"), Outcome::kTrusted, "/"},
      {path("plain/up"), Outcome::kTrusted, "/"},
      {path("plain/up/tmp"), Outcome::kTrusted, "/tmp"},
      {path("loop-a"), Outcome::kUnreachable, path("loop-a"), ELOOP},
      {path("dangling"), Outcome::kUnreachable, path("missing"), ENOENT},
      {path("missing/dir"), Outcome::kUnreachable, path("missing"), ENOENT},
      {path("plain/file"), Outcome::kUnreachable, path("plain/file"), ENOTDIR},
      {path("plain/file/dir"), Outcome::kUnreachable, path("plain/file"), ENOTDIR},
      {"", Outcome::kUnreachable, "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const TrustWalk walk = walkTrustedPath(c.path);
    EXPECT_EQ(walk.outcome, c.outcome);
    EXPECT_EQ(walk.entry, c.entry);
    if (c.outcome == Outcome::kUnreachable) {
      EXPECT_EQ(walk.error, c.error);
    }
    if (c.outcome != Outcome::kTrusted) {
      // A refused walk hands out no descriptor, so a caller cannot go on with a directory that
      // failed.
      EXPECT_FALSE(walk.directory.valid());
      continue;
    }
    EXPECT_EQ(walk.resolvedPath, c.entry);
    // The descriptor is the directory the resolved path names.
    struct stat opened {}, named {};
    // The empty name with AT_EMPTY_PATH examines the O_PATH descriptor itself, with no second
    // lookup by path.
    ASSERT_EQ(fstatat(walk.directory.get(), "", &opened, AT_EMPTY_PATH), 0);
    ASSERT_EQ(stat(c.entry.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    // Inode numbers are unique only within one file system, so the device has to match too.
    EXPECT_EQ(opened.st_dev, named.st_dev);
  }
}

TEST_F(TrustWalkTest, ARelativePathIsWalkedFromTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "plain");
  // The working directory's names are put in front of the path's, and the link's target
  // "../plain/./dir" is then applied from "plain".
  const TrustWalk mine = walkTrustedPath("relative");
  const TrustWalk theirs = walkTrustedPath("../sticky/their-link");
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  fs::current_path(before);
  EXPECT_EQ(mine.resolvedPath, path("plain/dir"));
  EXPECT_EQ(theirs.outcome, Outcome::kForeignLink);
}

TEST_F(TrustWalkTest, GivesUpAfterFortyLinks) {
  // A chain of good links, each pointing to the next: 40 are followed, the
  // 41st is one too many, as the kernel counts.
  for (int i = 0; i < kMaxLinks; ++i)
    link("chain-" + std::to_string(i), "chain-" + std::to_string(i + 1));
  // chain-0 to chain-40 make 41 links. Starting at chain-1 follows 40, and 40 > kMaxLinks is
  // false; starting at chain-0 brings the count to 41 and ends with ELOOP.
  link("chain-" + std::to_string(kMaxLinks), "plain/dir");
  EXPECT_EQ(walkTrustedPath(path("chain-1")).outcome, Outcome::kTrusted);
  const TrustWalk tooMany = walkTrustedPath(path("chain-0"));
  EXPECT_EQ(tooMany.outcome, Outcome::kUnreachable);
  EXPECT_EQ(tooMany.error, ELOOP);
}

// Mode 01777 shows the difference from the walk: the sticky bit stops others from renaming entries
// that are not theirs, so the walk accepts the directory, yet they can still add new ones, so this
// check answers true.
TEST(OthersMayCreateEntriesIn, AnyWriteBitButTheOwnersCounts) {
  testsupport::TemporaryTestDirectory root;
  struct Case {
    mode_t mode;
    bool others;
  } cases[] = {{0755, false}, {0700, false}, {01777, true}, {0775, true}, {0757, true}};
  for (const Case& c : cases) {
    chmod(root.path().c_str(), c.mode);
    const TrustWalk walk = walkTrustedPath(root.path().string());
    if (!walk.trusted()) continue;  // 0775, 0757: the walk refuses it already
    EXPECT_EQ(othersMayCreateEntriesIn(walk.directory.get()), c.others) << std::oct << c.mode;
  }
  chmod(root.path().c_str(), 0700);
}

}  // namespace
}  // namespace env
