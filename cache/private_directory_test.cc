#include "cache/private_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_server.h"

namespace cache {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 54321;
constexpr uid_t kThirdUid = 54323;

TEST(OpenPrivateDirectory, JudgesTheOpenedDirectoryItself) {
  testsupport::TemporaryTestDirectory root;
  base::Fd parent(open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::create_directory(root / "ours");
  chmod((root / "ours").c_str(), 0700);
  fs::create_directory(root / "shared");
  chmod((root / "shared").c_str(), 0770);
  fs::create_directory_symlink(root / "ours", root / "link");
  testsupport::writeFile(root / "file", "");
  struct Case {
    const char* name;
    Privacy privacy;
    int error;
  } cases[] = {{"ours", Privacy::kPrivate, 0},
               {"shared", Privacy::kNotPrivate, 0},
               {"link", Privacy::kNotPrivate, 0},
               // A file of the user's own in the way: no matter of privacy,
               // and the system's reason is kept for the user.
               {"file", Privacy::kUnavailable, ENOTDIR},
               {"missing", Privacy::kMissing, 0}};
  for (const Case& c : cases) {
    CheckedDirectory checked = openPrivateDirectory(parent.get(), c.name);
    EXPECT_EQ(checked.privacy, c.privacy) << c.name;
    EXPECT_EQ(checked.error, c.error) << c.name;
    EXPECT_FALSE(checked.making) << c.name;
    EXPECT_EQ(checked.fd.valid(), c.privacy == Privacy::kPrivate) << c.name;
  }
  CheckedDirectory made = openOrMakePrivateDirectory(parent.get(), "made");
  EXPECT_EQ(made.privacy, Privacy::kPrivate);
  EXPECT_TRUE(isSameDirectory(parent.get(), "made", made));
  EXPECT_FALSE(isSameDirectory(parent.get(), "ours", made));
}

TEST(OpenPrivateDirectory, AnotherUsersEntryInASharedStickyDirectoryIsForeign) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make other users' directories";
  testsupport::TemporaryTestDirectory root;
  // A sticky directory that belongs to neither of us, as /tmp belongs to
  // root for an ordinary user: the entry cannot be removed by the user.
  const fs::path shared = root / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  ASSERT_EQ(chown(shared.c_str(), kThirdUid, kThirdUid), 0);
  fs::create_directory(shared / "theirs");
  ASSERT_EQ(chown((shared / "theirs").c_str(), kOtherUid, kOtherUid), 0);
  base::Fd parent(open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(openPrivateDirectory(parent.get(), "theirs").privacy, Privacy::kForeign);
  // In a directory of the user's own it is theirs to remove.
  ASSERT_EQ(chown(shared.c_str(), geteuid(), getegid()), 0);
  EXPECT_EQ(openPrivateDirectory(parent.get(), "theirs").privacy, Privacy::kNotPrivate);
}

}  // namespace
}  // namespace cache
