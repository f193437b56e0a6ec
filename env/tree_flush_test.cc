#include "env/tree_flush.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

namespace fs = std::filesystem;

// What an agent archive can hold: nested directories, files and
// directories their owner may not read, links (dangling, or to a FIFO
// elsewhere) and a FIFO. All of it is flushed or passed over, nothing is
// followed, and every mode stays as it was unpacked.
TEST(SyncTreeTest, FlushesATreeAsItWasUnpacked) {
  testsupport::TemporaryTestDirectory root;
  const fs::path tree = root / "tree";
  fs::create_directories(tree / "a/b");
  std::ofstream(tree / "file") << "data";
  std::ofstream(tree / "a/b/deep") << "deeper";
  ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root / "elsewhere").c_str(), 0600), 0);
  fs::create_symlink(root / "elsewhere", tree / "a/link");
  fs::create_symlink("missing", tree / "dangling");
  chmod((tree / "file").c_str(), 0);
  chmod((tree / "a/b").c_str(), 0);
  const base::Fd directory(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(syncTree(directory.get()), 0);
  EXPECT_EQ(testsupport::permissionsOf(tree / "file"), 0u);
  EXPECT_EQ(testsupport::permissionsOf(tree / "a/b"), 0u);
  chmod((tree / "a/b").c_str(), 0700);
  EXPECT_EQ(syncTree(-1), EBADF);
}

// An agent of many directories: no more of them are held open at once
// than the way down to one, whatever the limit of open files.
TEST(SyncTreeTest, HoldsOnlyTheWayDownOpen) {
  testsupport::TemporaryTestDirectory root;
  for (int d = 0; d < 600; ++d) {
    fs::create_directories(root / ("d" + std::to_string(d)) / "inner");
    std::ofstream(root / ("d" + std::to_string(d)) / "inner" / "file") << "x";
  }
  const base::Fd directory(open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  struct rlimit few = previous;
  few.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  const int error = syncTree(directory.get());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
  EXPECT_EQ(error, 0) << base::errorText(error);
}

// What the kernel holds unwritten decides between one flush of the file
// system and one of each file.
TEST(UnwrittenBytes, AddsDirtyAndWritebackOrKnowsNothing) {
  testsupport::TemporaryTestDirectory root;
  const auto meminfo = [&root](const std::string& text) {
    testsupport::writeFile(root / "meminfo", text);
    return unwrittenBytes((root / "meminfo").c_str());
  };
  EXPECT_EQ(meminfo("MemTotal:       24000000 kB\nDirty:             1024 kB\n"
                    "Writeback:           16 kB\nWritebackTmp:         4 kB\n"),
            uint64_t{1040} * 1024);
  EXPECT_EQ(meminfo("Dirty: 0 kB\nWriteback: 0 kB\n"), 0u);
  EXPECT_EQ(meminfo("Dirty: 12 kB\n"), std::nullopt) << "half the figures are none";
  EXPECT_EQ(meminfo("Dirty: x kB\nWriteback: 1 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo("DirtyPages: 5 kB\nDirty: 1 kB\nWriteback: 1 kB\n"), uint64_t{2048});
  EXPECT_EQ(meminfo(""), std::nullopt);
  EXPECT_EQ(unwrittenBytes((root / "missing").c_str()), std::nullopt);
  EXPECT_TRUE(unwrittenBytes().has_value()) << "this machine's /proc/meminfo";
}

}  // namespace
}  // namespace env
