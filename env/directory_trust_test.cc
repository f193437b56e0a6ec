#include "env/directory_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/support/test_server.h"

namespace env {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 54321;

TEST(FirstDirectoryOthersControl, NamesTheFirstLevelAnotherUserCouldRewrite) {
  testsupport::TemporaryTestDirectory root;
  const fs::path deep = root / "a/b/c";
  fs::create_directories(deep);
  for (fs::path level = deep; level != root.path(); level = level.parent_path())
    chmod(level.c_str(), 0755);
  EXPECT_EQ(firstDirectoryOthersControl(deep.string()), std::nullopt);
  EXPECT_EQ(firstDirectoryOthersControl("/tmp"), std::nullopt) << "sticky: others cannot rename ours";
  EXPECT_EQ(firstDirectoryOthersControl("/"), std::nullopt);

  chmod((root / "a/b").c_str(), 0777);
  EXPECT_EQ(firstDirectoryOthersControl(deep.string()), (root / "a/b").string());
  chmod((root / "a/b").c_str(), 01777);
  EXPECT_EQ(firstDirectoryOthersControl(deep.string()), std::nullopt);
  chmod((root / "a/b").c_str(), 0775);
  EXPECT_EQ(firstDirectoryOthersControl(deep.string()), (root / "a/b").string())
      << "group-writable counts as others";
  chmod((root / "a/b").c_str(), 0755);

  // A link is judged by where it leads.
  fs::create_directory_symlink(deep, root / "link");
  EXPECT_EQ(firstDirectoryOthersControl((root / "link").string()), std::nullopt);
  EXPECT_EQ(firstDirectoryOthersControl((root / "missing").string()),
            (root / "missing").string());

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a level to another user";
  ASSERT_EQ(chown((root / "a").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(firstDirectoryOthersControl(deep.string()), (root / "a").string());
}

TEST(OthersMayCreateEntriesIn, AnyWriteBitButTheOwnersCounts) {
  testsupport::TemporaryTestDirectory root;
  chmod(root.path().c_str(), 0755);
  EXPECT_FALSE(othersMayCreateEntriesIn(root.path().string()));
  chmod(root.path().c_str(), 01777);
  EXPECT_TRUE(othersMayCreateEntriesIn(root.path().string())) << "sticky or not";
  chmod(root.path().c_str(), 0700);
  EXPECT_TRUE(othersMayCreateEntriesIn((root / "missing").string()));
}

}  // namespace
}  // namespace env
