#include "base/path_text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/owned_handles.h"

namespace base {
namespace {

TEST(PathTextTest, JoinsWithExactlyOneSeparator) {
  const struct {
    const char* directory;
    const char* expected;
  } cases[] = {
      {"/tmp/vxAbC123", "/tmp/vxAbC123/x"},
      {"/tmp/vxAbC123/", "/tmp/vxAbC123/x"},
      {"/", "/x"},
      {"", "/x"},
      {"relative", "relative/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.directory, "x"), c.expected) << c.directory;
}

TEST(PathTextTest, TheDirectoryOfAPath) {
  EXPECT_EQ(directoryOf("/a/b/c"), "/a/b");
  EXPECT_EQ(directoryOf("/top"), "/");
  EXPECT_EQ(directoryOf("name"), ".");
  EXPECT_EQ(directoryOf("a/"), "a");
}

TEST(PathTextTest, ADirectoryAsAUserWritesIt) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {{"/tmp/", "/tmp"}, {"/tmp///", "/tmp"}, {"/", "/"},
               {"///", "/"},     {"/tmp", "/tmp"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(withoutTrailingSeparators(c.path), c.shown) << c.path;
}

TEST(PathTextTest, ADescriptorIsReachedUnderProc) {
  const Fd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  struct stat viaProc {}, root {};
  EXPECT_EQ(stat(descriptorPath(directory.get()).c_str(), &viaProc), 0);
  EXPECT_EQ(stat("/", &root), 0);
  EXPECT_EQ(viaProc.st_ino, root.st_ino);
}

}  // namespace
}  // namespace base
