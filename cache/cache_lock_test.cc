#include "cache/cache_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace cache {
namespace {

// Another run: a child process that holds the lock file in `mode` for a
// while and then ends, which releases it.
pid_t holdLockElsewhere(const std::string& cacheDirectory, int mode, int milliseconds) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = open((cacheDirectory + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(fd, mode);
    // Whether this child got that far shows in the parent's read.
    std::ignore = write(ready[1], "x", 1);
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
    _exit(0);
  }
  char byte;
  close(ready[1]);
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  return child;
}

// Whether another process could take the lock in `mode` right now.
bool availableElsewhere(const std::string& cacheDirectory, int mode) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open((cacheDirectory + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    _exit(flock(fd, mode | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class CacheLockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) waitpid(child_, nullptr, 0);
    testsupport::takeCapturedMessages();
  }
  testsupport::TemporaryTestDirectory directory_;
  std::string cache_ = directory_.path().string() + "/";
  base::Fd cacheFd_{::open(cache_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  pid_t child_ = -1;
};

TEST_F(CacheLockTest, SharersDoNotWaitForEachOther) {
  child_ = holdLockElsewhere(cache_, LOCK_SH, 3000);
  CacheLock lock;
  ASSERT_TRUE(lock.open(cacheFd_.get()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(lock.share(testsupport::captureMessage).ok());
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(testsupport::takeCapturedMessages().empty());
  kill(child_, SIGKILL);
}

TEST_F(CacheLockTest, AnOwnerWaitsForSharersAndSaysSoOnce) {
  child_ = holdLockElsewhere(cache_, LOCK_SH, 300);
  auto lock = std::make_unique<CacheLock>();
  ASSERT_TRUE(lock->open(cacheFd_.get()));
  EXPECT_TRUE(lock->own(testsupport::captureMessage).ok());
  EXPECT_TRUE(lock->owned());
  EXPECT_EQ(testsupport::takeCapturedMessages(),
            std::vector<std::string>{base::kCacheLockWaitMessage});
  EXPECT_FALSE(availableElsewhere(cache_, LOCK_SH));
  EXPECT_TRUE(lock->share(testsupport::captureMessage).ok());
  EXPECT_FALSE(lock->owned());
  // What an agent is handed: nothing it starts may write to the lock file.
  EXPECT_EQ(fcntl(lock->descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(availableElsewhere(cache_, LOCK_SH));
  EXPECT_FALSE(availableElsewhere(cache_, LOCK_EX));
  lock.reset();  // a run that ends releases its lock
  EXPECT_TRUE(availableElsewhere(cache_, LOCK_EX));
  waitpid(child_, nullptr, 0);
  child_ = holdLockElsewhere(cache_, LOCK_EX, 300);
  CacheLock second;
  ASSERT_TRUE(second.open(cacheFd_.get()));
  EXPECT_TRUE(second.share(testsupport::captureMessage).ok());
  EXPECT_TRUE(second.own(testsupport::captureMessage).ok());
  EXPECT_EQ(testsupport::takeCapturedMessages(),
            std::vector<std::string>{base::kCacheLockWaitMessage});
}

// An agent, or something it left running, may keep the cache for good:
// the owner gives up after the bound, holding nothing, and says so once.
TEST_F(CacheLockTest, AnOwnerWaitsNoLongerThanTheBound) {
  child_ = holdLockElsewhere(cache_, LOCK_SH, 60'000);
  CacheLock lock;
  ASSERT_TRUE(lock.open(cacheFd_.get()));
  ASSERT_TRUE(lock.share(testsupport::captureMessage).ok());
  bool held = true;
  EXPECT_TRUE(lock.ownWithin(std::chrono::milliseconds(200), testsupport::captureMessage, &held)
                  .ok());
  EXPECT_FALSE(held);
  EXPECT_FALSE(lock.owned());
  EXPECT_EQ(lock.descriptor(), -1) << "nothing held, nothing to hand to an agent";
  EXPECT_TRUE(lock.ownWithin(std::chrono::milliseconds(0), testsupport::captureMessage, &held)
                  .ok());
  EXPECT_FALSE(held);
  EXPECT_EQ(testsupport::takeCapturedMessages(),
            std::vector<std::string>{base::kCacheLockWaitMessage});
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
  child_ = holdLockElsewhere(cache_, LOCK_SH, 300);
  // Generous: the other run lets go long before.
  EXPECT_TRUE(lock.ownWithin(std::chrono::minutes(2), testsupport::captureMessage, &held).ok());
  EXPECT_TRUE(held);
  EXPECT_TRUE(lock.owned());
  EXPECT_NE(lock.descriptor(), -1);
  EXPECT_FALSE(availableElsewhere(cache_, LOCK_SH));
  EXPECT_TRUE(testsupport::takeCapturedMessages().empty()) << "said once per run";
}

// An installer that an agent runs inherits the descriptor the agent was
// handed, which holds the lock for that agent: waiting for it would wait
// for the agent that waits for us. A descriptor of our own (close-on-exec,
// as every one the program opens) is another holder, worth waiting for.
TEST_F(CacheLockTest, AnInstallerStartedByTheHoldersAgentDoesNotWaitForIt) {
  for (const bool inherited : {true, false}) {
    SCOPED_TRACE(inherited ? "inherited from the agent" : "a holder of our own");
    base::Fd holder(::open((cache_ + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder.valid());
    if (inherited) {
      ASSERT_EQ(fcntl(holder.get(), F_SETFD, 0), 0);
    }
    ASSERT_EQ(flock(holder.get(), LOCK_SH), 0);
    CacheLock lock;
    ASSERT_TRUE(lock.open(cacheFd_.get()));
    bool held = true;
    const auto bound = inherited ? std::chrono::hours(1) : std::chrono::hours(0);
    EXPECT_TRUE(lock.ownWithin(std::chrono::milliseconds(bound), testsupport::captureMessage, &held).ok());
    EXPECT_FALSE(held);
    EXPECT_EQ(testsupport::takeCapturedMessages(),
              inherited ? std::vector<std::string>{}
                        : std::vector<std::string>{base::kCacheLockWaitMessage});
  }
}

TEST(CacheWaitBoundTest, TakesWholeSecondsUpToAnHourElseTheDefault) {
  const struct {
    std::optional<std::string> value;
    long seconds;
  } cases[] = {
      {std::nullopt, 60}, {"", 60},    {"0", 0},      {"5", 5},     {"3600", 3600},
      {"3601", 60},       {"-1", 60},  {"1.5", 60},   {" 5", 60},   {"5s", 60},
      {"ten", 60},        {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testsupport::ScopedEnvironment environment;
    environment.assign("VX_CACHE_WAIT_TIMEOUT", c.value);
    EXPECT_EQ(cacheWaitBound().count(), c.seconds);
  }
}

TEST_F(CacheLockTest, WithoutALockFileOfOurOwnThereIsNoLock) {
  // A link, a directory, or no place to create it: the run must not go on
  // uncoordinated.
  ASSERT_EQ(symlink("/etc/passwd", (cache_ + ".lock").c_str()), 0);
  CacheLock link;
  EXPECT_FALSE(link.open(cacheFd_.get()));
  EXPECT_FALSE(link.own(testsupport::captureMessage).ok());
  unlink((cache_ + ".lock").c_str());
  mkdir((cache_ + ".lock").c_str(), 0700);
  CacheLock directory;
  EXPECT_FALSE(directory.open(cacheFd_.get()));
  CacheLock nowhere;
  EXPECT_FALSE(nowhere.open(-1));
  EXPECT_TRUE(testsupport::takeCapturedMessages().empty());
}

}  // namespace
}  // namespace cache
