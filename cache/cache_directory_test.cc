/*
 * Checks how the cache root is chosen and how a home directory is read from a password file. The
 * root tests vary HOME and compare cacheRoot() or cacheDirectory() with a literal or a separately
 * computed fallback. The parser test uses a file of its own, so its results don't depend on the
 * machine's accounts.
 */
#include "cache/cache_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace cache {
namespace {

TEST(CacheDirectory, FollowsHome) {
  // The expected paths spell out the release and platform tags, so they must change along with
  // base::kReleaseTag or base::kPlatformTag.
  struct Case {
    std::string home;
    std::string expected;
  } cases[] = {
      {"/", "/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"/home/ann", "/home/ann/.vexora/app_installer_cache/Q7734c/hostx64/"},
      {"/home/ann/", "/home/ann/.vexora/app_installer_cache/Q7734c/hostx64/"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnvironment environment;
    environment.set("HOME", c.home);
    EXPECT_EQ(cacheDirectory(), c.expected) << c.home;
  }
}

// A relative HOME would make a cache in whatever directory the run starts
// in: it counts as unset.
TEST(CacheDirectory, RelativeHomeCountsAsUnset) {
  // The fallback differs between machines, so it is measured here once with HOME unset rather than
  // written as a literal.
  std::string unsetRoot;
  {
    testsupport::ScopedEnvironment environment;
    environment.unset("HOME");
    unsetRoot = cacheRoot();
  }
  ASSERT_TRUE(unsetRoot.starts_with('/')) << unsetRoot;
  for (const char* home : {"x", "relative/home", "-home", "./", "~/ann"}) {
    testsupport::ScopedEnvironment environment;
    environment.set("HOME", home);
    EXPECT_EQ(cacheRoot(), unsetRoot) << home;
  }
}

TEST(CacheDirectory, WithoutHomeTakesThePasswordFilesHomeThenTmp) {
  const std::string home = homeFromPasswordFile(geteuid());
  ASSERT_FALSE(home.empty()) << "the test user has an entry in /etc/passwd";
  // An empty HOME must act like an unset one: its first character is the terminator, not '/'.
  for (bool unset : {true, false}) {
    testsupport::ScopedEnvironment environment;
    if (unset)
      environment.unset("HOME");
    else
      environment.set("HOME", "");
    const std::string expected = std::filesystem::is_directory(home) ? home : "/tmp";
    EXPECT_EQ(cacheRoot(), expected);
  }
}

TEST(HomeFromPasswordFile, FindsTheUidsEntryOnly) {
  testsupport::TemporaryTestDirectory directory;
  const auto file = directory / "passwd";
  testsupport::writeFile(file,
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "# not an entry\n"
                         "ann:x:1000:1000:Ann,,,:/home/ann:/bin/sh\n"
                         "nohome:x:1001:1001::/:/usr/sbin/nologin\n"
                         "bob:x:1002:1002:" + std::string(6000, 'b') + ":/home/bob:/bin/sh\n");
  EXPECT_EQ(homeFromPasswordFile(1000, file.string()), "/home/ann");
  EXPECT_EQ(homeFromPasswordFile(0, file.string()), "/root");
  EXPECT_EQ(homeFromPasswordFile(1001, file.string()), "/");
  // The 6000-character field overflows the initial 4096-byte buffer, so the lookup gets ERANGE,
  // doubles to 8192 and reads the same entry again.
  EXPECT_EQ(homeFromPasswordFile(1002, file.string()), "/home/bob") << "a long entry";
  EXPECT_EQ(homeFromPasswordFile(4242, file.string()), "");
  EXPECT_EQ(homeFromPasswordFile(1000, (directory / "missing").string()), "");
}

}  // namespace
}  // namespace cache
