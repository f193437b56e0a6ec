#include "cache/cache_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/build_constants.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace cache {
namespace {

TEST(CacheSubPath, IsRelativeAndEndsInOneSeparator) {
  EXPECT_EQ(base::kCacheSubPath, ".vexora/app_installer_cache/Q7734c/hostx64/");
  EXPECT_EQ(base::kCacheSubPath.size(), 43u);
}

TEST(CacheDirectory, FollowsHome) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/tmp/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"", "/tmp/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"/", "/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"/home/ann", "/home/ann/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"/home/ann/", "/home/ann/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"x", "x/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"relative/home", "relative/home/.vexora/app_installer_cache/Q7734c/hostx64/"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnvironment environment;
    if (c.home)
      environment.set("HOME", *c.home);
    else
      environment.unset("HOME");
    EXPECT_EQ(cacheDirectory(), c.expected) << (c.home ? *c.home : "(unset)");
  }
}

TEST(CachedInstallAgentDir, IsPresentOnlyWithTheEntryScript) {
  testsupport::TemporaryTestDirectory home;
  testsupport::ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  std::filesystem::path agent =
      home.path() / ".vexora/app_installer_cache/Q7734c/hostx64/installagent";
  EXPECT_EQ(cachedInstallAgentDir(), "");
  std::filesystem::create_directories(agent);
  testsupport::writeFile(agent / "other", "");
  EXPECT_EQ(cachedInstallAgentDir(), "");
  // Any kind of entry named install counts.
  std::filesystem::create_directory(agent / "install");
  EXPECT_EQ(cachedInstallAgentDir(), agent.string() + "/");
  EXPECT_EQ(cachedInstallAgentDirectoryPath(), agent.string());
}

}  // namespace
}  // namespace cache
