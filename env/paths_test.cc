/*
 * Checks the cutting of paths on fixed texts, and the lookup of the program's own file against
 * what the kernel reports for this test binary.
 */
#include "env/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace env {
namespace {

TEST(DirectoryPart, CutsAtTheLastSlashOrBackslash) {
  struct Case {
    std::string path, directory;
  } cases[] = {
      {"/usr/bin/installer", "/usr/bin"},
      {"/installer", ""},  // directly under the root
      {"/opt/a\\b/installer", "/opt/a\\b"},
      {"/opt/a/b\\installer", "/opt/a/b"},
      {"installer", "installer"},  // no separator: whole path
      {"/dir with blanks/'q'/x", "/dir with blanks/'q'"},
  };
  for (const Case& c : cases) EXPECT_EQ(directoryPart(c.path), c.directory) << c.path;
}

TEST(ExecutablePath, NamesTheRunningProgram) {
  std::string path = executablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
  // Directly under "/", parent_path gives "/" but directoryPart gives "", so the two agree only
  // for a binary deeper down.
  EXPECT_EQ(executableDirectory(), std::filesystem::path(path).parent_path().string());
}

}  // namespace
}  // namespace env
