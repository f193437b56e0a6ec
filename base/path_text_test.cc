#include "base/path_text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
