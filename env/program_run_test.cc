/*
 * Runs real programs, mostly short sh scripts, and checks what comes back: the raw wait status,
 * the words the program received, the standard error lines handed to the callback, and the
 * descriptors and signal handling it started with. The recorded signal belongs to the whole
 * process, so the test that provokes one clears it again, and the test that expects none relies on
 * that.
 */
#include "env/program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/owned_handles.h"
#include "env/interruption.h"
#include "tests/support/test_server.h"

namespace env {
namespace {

TEST(RunProgram, ReturnsTheRawWaitStatusAsAShellWould) {
  testsupport::TemporaryTestDirectory root;
  // The file is there but must lack execute permission, so that exec finds it and is refused: 126,
  // where a missing path gives 127.
  testsupport::writeFile(root / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3 << 8},
      {{"no-such-program-anywhere"}, kProgramNotFoundStatus},
      {{(root / "missing-directory/program").string()}, kProgramNotFoundStatus},
      {{(root / "not-executable").string()}, kProgramNotExecutableStatus},
  };
  // An exit code sits in the second byte of the raw status, so `exit 3` comes back as 3 << 8,
  // which is 768, not 3.
  for (const Case& c : cases) EXPECT_EQ(runProgram(c.command), c.status) << c.command[0];
  // `$$` is the shell's own process id, so the started program itself dies. The raw status then
  // carries the signal, not the exit code 143 that an outer shell would report.
  int status = runProgram({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Without arguments[0] there is nothing to start, hence -1 and not the 127 of a program that was
  // named but not found.
  EXPECT_EQ(runProgram({}), -1);
}

TEST(RunProgram, EveryArgumentArrivesUnchangedAsOneWord) {
  testsupport::TemporaryTestDirectory root;
  const std::vector<std::string> texts = {
      "", "two words", "tab\there", "new\nline", "single'quote",
      "$HOME ${PATH} $(id) `id`", "back\\slash", "semi;colon && echo x",
      "*", "?[a-z]~", "-n", "\x01\x7f\xff high bytes"};
  // A file named like a pattern proves that nothing matched it.
  testsupport::writeFile(root / "a", "");
  std::string output = (root / "words").string();
  // The word after the script becomes `$0` and the rest become `"$@"`, so the output path stays
  // out of the words under test. The cd makes the directory holding `a` the current one, where an
  // expanded `*` would match it.
  std::vector<std::string> command = {
      "sh", "-c", "cd \"$(dirname \"$0\")\" && printf '%s\\0' \"$@\" > \"$0\"", output};
  command.insert(command.end(), texts.begin(), texts.end());
  ASSERT_EQ(runProgram(command), 0);
  std::string written = testsupport::readFile(output);
  std::vector<std::string> words;
  // No argument can contain a NUL, so splitting there is unambiguous. The empty first text still
  // counts as a word, because its NUL is found at position 0.
  for (size_t start = 0, end; (end = written.find('\0', start)) != std::string::npos;
       start = end + 1)
    words.push_back(written.substr(start, end - start));
  EXPECT_EQ(words, texts);
}

TEST(RunProgram, HandsOverStandardErrorLineByLineInOrder) {
  std::vector<std::string> lines;
  // The callback must not see `out`, which goes to standard output. The two line ends in a row
  // must yield an empty line, and `last` must arrive although no line end follows it.
  int status = runProgram(
      {"sh", "-c", "echo first >&2; echo out; printf 'second\\n\\nlast' >&2; exit 4"},
      [&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(status, 4 << 8);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last"}));
  lines.clear();
  // A program that cannot be found is reported by the status alone; no message may reach the
  // callback as if the tool had written it.
  EXPECT_EQ(runProgram({"no-such-program-anywhere"},
                       [&lines](const std::string& line) { lines.push_back(line); }),
            kProgramNotFoundStatus);
  EXPECT_TRUE(lines.empty());
}

// Whatever our own standard input is (a terminal in real runs), a tool
// whose lines we read finds nothing to read: a question it asks is
// answered by end of input at once instead of waiting unseen.
TEST(RunProgram, ToolsWhoseLinesWeReadGetNoInput) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  base::Fd readEnd(ends[0]);
  base::Fd writeEnd(ends[1]);
  // Descriptor 0 is shared by the whole test process, so the old one is kept under another number
  // and put back right after the run.
  const int savedInput = dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(dup2(readEnd.get(), STDIN_FILENO), STDIN_FILENO);
  // Our input would offer a line; the tool must not see it.
  ASSERT_EQ(write(writeEnd.get(), "y\n", 2), 2);
  std::vector<std::string> lines;
  // `read` succeeds on a line and fails at end of input, so the script would print `read y` if it
  // had inherited our pipe.
  const int status = runProgram(
      {"sh", "-c", "if read answer; then echo \"read $answer\" >&2; else echo eof >&2; fi"},
      [&lines](const std::string& line) { lines.push_back(line); });
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"eof"});
}

TEST(RunProgram, HandsDownOneDescriptorOnRequest) {
  base::Fd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept.valid());
  // The path exists in the child only while that descriptor number is open there. Running the same
  // probe again through plain runProgram shows that handing the descriptor down once did not leave
  // it inheritable.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(kept.get());
  EXPECT_EQ(runProgramKeeping({"sh", "-c", probe}, kept.get()), 0);
  EXPECT_NE(runProgram({"sh", "-c", probe}), 0) << "close-on-exec holds otherwise";
  EXPECT_EQ(runProgramKeeping({"sh", "-c", "exit 0"}, -1), 0);
}

TEST(RunProgram, ProgramsStartWithDefaultSignalHandling) {
  installInterruptionHandlers();
  // The child must die of SIGINT, not inherit our recording handler, and
  // of SIGPIPE, which we ignore but a program we start must not.
  for (int number : {SIGINT, SIGPIPE}) {
    // Caught signals return to default on exec, but ignored ones stay ignored, so SIGPIPE is a
    // case of its own. A shell that ignored the signal would sleep, exit normally and fail the
    // WIFSIGNALED check.
    int status = runProgram({"sh", "-c", "kill -" + std::to_string(number) + " $$; sleep 5"});
    ASSERT_TRUE(WIFSIGNALED(status)) << number;
    EXPECT_EQ(WTERMSIG(status), number);
  }
  EXPECT_FALSE(interrupted());
}

TEST(RunProgram, NoticesASignalToTheProgramAndStillWaits) {
  installInterruptionHandlers();
  for (bool readsErrors : {false, true}) {
    // `$PPID` is this test process, which SIGINT would end if the handlers were not installed
    // first. The signal comes while the child still has work to do, so `done` and exit code 7
    // prove that the wait was not cut short.
    std::vector<std::string> command = {"sh", "-c",
                                        "kill -INT $PPID; sleep 0.2; echo done >&2; exit 7"};
    std::vector<std::string> lines;
    int status = readsErrors ? runProgram(command, [&lines](const std::string& line) {
      lines.push_back(line);
    })
                             : runProgram(command);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(interruptionSignal(), SIGINT);
    if (readsErrors) {
      EXPECT_EQ(lines, std::vector<std::string>{"done"});
    }
    // Cleared within the loop, so that the second round must record a signal of its own and later
    // tests start with none.
    clearInterruption();
  }
}

}  // namespace
}  // namespace env
