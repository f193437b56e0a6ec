#include "env/early_writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/owned_handles.h"
#include "env/directories.h"
#include "env/tree_flush.h"
#include "gtest/gtest.h"

namespace env {
namespace {

class EarlyWritebackTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-writeback-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    directory_ = base::Fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory_.valid());
  }
  void TearDown() override { removeTree(root_); }

  void write(const std::string& relative, const std::string& content) {
    base::Fd fd(open((root_ + "/" + relative).c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  off_t submittedOf(const std::map<std::pair<dev_t, ino_t>, off_t>& submitted,
                    const std::string& relative) {
    struct stat status {};
    if (lstat((root_ + "/" + relative).c_str(), &status) != 0) return -1;
    auto found = submitted.find({status.st_dev, status.st_ino});
    return found == submitted.end() ? -1 : found->second;
  }

  std::string root_;
  base::Fd directory_;
};

// Each look submits what a file grew by since the last one, in every level
// of the tree, and never looks behind links: a link to a file elsewhere
// must not start writes of somebody else's data.
TEST_F(EarlyWritebackTest, SubmitsWhatEachFileGrewByAndFollowsNoLink) {
  ASSERT_EQ(mkdir((root_ + "/lib").c_str(), 0700), 0);
  write("install", "#!/bin/sh\n");
  write("lib/data", std::string(5000, 'x'));
  char outside[] = "/tmp/vx-writeback-outside-XXXXXX";
  base::Fd outsideFd(mkstemp(outside));
  ASSERT_TRUE(outsideFd.valid());
  ASSERT_EQ(::write(outsideFd.get(), "abc", 3), 3);
  ASSERT_EQ(symlink(outside, (root_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (root_ + "/dirlink").c_str()), 0);

  std::map<std::pair<dev_t, ino_t>, off_t> submitted;
  EarlyWriteback::submitGrowth(directory_.get(), &submitted);
  EXPECT_EQ(submittedOf(submitted, "install"), 10);
  EXPECT_EQ(submittedOf(submitted, "lib/data"), 5000);
  struct stat outsideStatus {};
  ASSERT_EQ(stat(outside, &outsideStatus), 0);
  EXPECT_EQ(submitted.count({outsideStatus.st_dev, outsideStatus.st_ino}), 0u);
  EXPECT_EQ(submitted.size(), 2u);

  write("lib/data", std::string(3000, 'y'));
  EarlyWriteback::submitGrowth(directory_.get(), &submitted);
  EXPECT_EQ(submittedOf(submitted, "lib/data"), 8000);
  unlink(outside);
}

// A FIFO planted in the tree neither hangs the look nor gets opened.
TEST_F(EarlyWritebackTest, AFifoInTheTreeIsPassedBy) {
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  std::map<std::pair<dev_t, ino_t>, off_t> submitted;
  EarlyWriteback::submitGrowth(directory_.get(), &submitted);
  EXPECT_TRUE(submitted.empty());
}

// unzip starts while the thread holds its descriptor of the tree: that one
// must not reach unzip.
TEST_F(EarlyWritebackTest, ItsDescriptorOfTheTreeIsClosedOnExec) {
  EarlyWriteback writeback(directory_.get());
  struct stat tree {};
  ASSERT_EQ(fstat(directory_.get(), &tree), 0);
  int sameTree = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_dev != tree.st_dev || status.st_ino != tree.st_ino)
      continue;
    ++sameTree;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(sameTree, 2) << "the test's own and the thread's";
}

// The thread lives exactly as long as its owner, also when the tree is
// being filled meanwhile, and what it leaves flushes as before.
TEST_F(EarlyWritebackTest, StopsWithItsOwnerWhileTheTreeGrows) {
  {
    EarlyWriteback writeback(directory_.get());
    for (int i = 0; i < 20; ++i) {
      write("grows", std::string(size_t{64} * 1024, 'z'));
      usleep(10 * 1000);
    }
  }
  EXPECT_EQ(syncTree(directory_.get()), 0);
}

}  // namespace
}  // namespace env
