#include "packer/temp_file.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "packer/test_files.h"

namespace packer {
namespace {

// A signal that ends the packer while it writes leaves no temporary file
// behind, and still ends it by that signal. In a child, since the signal
// ends the process.
TEST(TempFileTest, ASignalRemovesTheFileNotYetInPlace) {
  TempDir dir;
  // Not SIGQUIT: its default action may write a core file.
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    const std::string target = dir.file("installer");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      removeTempFileOnSignals();
      TempFile file;
      if (!TempFile::createBeside(target, "output", &file).ok()) ::_exit(2);
      if (::write(file.fd(), "partial", 7) != 7) ::_exit(3);
      (void)::raise(signalNumber);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << dir.list().front();
  }
}

// Once in place, the file is the output, and a later signal leaves it.
TEST(TempFileTest, ASignalAfterTheRenameKeepsTheOutput) {
  TempDir dir;
  const std::string target = dir.file("installer");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    removeTempFileOnSignals();
    TempFile file;
    if (!TempFile::createBeside(target, "output", &file).ok()) ::_exit(2);
    if (!file.commit(0755).ok()) ::_exit(3);
    (void)::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"installer"});
}

}  // namespace
}  // namespace packer
