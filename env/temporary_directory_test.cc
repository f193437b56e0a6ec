#include "env/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/support/test_server.h"

namespace env {
namespace {

TEST(TemporaryDirectory, IsPrivateAndGoesWithEverythingInIt) {
  std::string path;
  {
    TemporaryDirectory directory;
    path = directory.path();
    EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/vx[A-Za-z0-9]{6}"))) << path;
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
