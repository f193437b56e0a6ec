#include "env/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <cctype>

#include "tests/support/test_server.h"

namespace env {
namespace {

// "/tmp/vx" and six letters or digits.
bool isTemporaryDirectoryName(const std::string& path) {
  const std::string prefix = "/tmp/vx";
  return path.size() == prefix.size() + 6 && path.starts_with(prefix) &&
         std::all_of(path.begin() + prefix.size(), path.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(TemporaryDirectory, IsPrivateAndGoesWithEverythingInIt) {
  std::string path;
  {
    TemporaryDirectory directory;
    path = directory.path();
    EXPECT_TRUE(isTemporaryDirectoryName(path)) << path;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    std::filesystem::create_directories(path + "/sub dir/it's");
    testsupport::writeFile(path + "/sub dir/it's/file", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryDirectory, EachIsDistinct) {
  TemporaryDirectory first, second;
  EXPECT_NE(first.path(), second.path());
}

}  // namespace
}  // namespace env
