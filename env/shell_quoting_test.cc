/*
 * Sends quoted words through a real shell and compares what arrives with the original texts, so
 * the shell itself is the judge of the quoting. A few exact spellings are checked besides. One
 * list of awkward texts serves both the single-word and the whole-argument-list test.
 */
#include "env/shell_quoting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace env {
namespace {

// What the real shell makes of a command line's words: each argument of
// printf, NUL-terminated.
std::vector<std::string> wordsAfterShell(const std::string& quotedWords) {
  // printf repeats its format for each argument, ending each with a NUL. Given no words at all it
  // still prints one NUL, which would read back as one empty word.
  std::string command = "printf '%s\\0' " + quotedWords;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t length;
  while ((length = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, length);
  // The shell must also succeed: an unbalanced quote would be a syntax error and a nonzero status.
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(output.substr(start, end - start));
  return words;
}

const std::vector<std::string> kHostileTexts = {
    "",
    "plain",
    "two words",
    "tab\there",
    "new\nline",
    "single'quote",
    "''",
    "double\"quote",
    "$HOME ${PATH} $(id)",
    "`id`",
    "back\\slash\\",
    "semi;colon && echo x | cat > /dev/null",
    "*?[a-z]~",
    "-n",
    "trailing newline\n",
    "\x01\x7f\xff high bytes",
};

TEST(QuoteForShell, EachTextArrivesAsOneUnchangedArgument) {
  for (const std::string& text : kHostileTexts) {
    EXPECT_EQ(wordsAfterShell(quoteForShell(text)), std::vector<std::string>{text})
        << "text: " << text;
  }
}

TEST(QuoteForShell, AlwaysQuotesAndGivesTwoQuotesForEmptyText) {
  EXPECT_EQ(quoteForShell(""), "''");
  EXPECT_EQ(quoteForShell("abc"), "'abc'");
  EXPECT_EQ(quoteForShell("a'b"), "'a'\\''b'");
}

TEST(QuoteArguments, ForwardsEveryArgumentAfterTheProgramName) {
  std::vector<const char*> argv = {"program-name"};
  // argv only borrows the characters; kHostileTexts owns them and outlives the call.
  for (const std::string& text : kHostileTexts) argv.push_back(text.c_str());
  std::string quoted = quoteArguments(static_cast<int>(argv.size()), argv.data());
  // The blank after the last word adds no argument, as the next check shows.
  EXPECT_EQ(quoted.back(), ' ');
  EXPECT_EQ(wordsAfterShell(quoted), kHostileTexts);
}

TEST(QuoteArguments, IsEmptyWithoutArguments) {
  const char* argv[] = {"program-name"};
  EXPECT_EQ(quoteArguments(1, argv), "");
  // The loop starts at index 1, so with a count of 0 no element is read.
  EXPECT_EQ(quoteArguments(0, argv), "");
}

}  // namespace
}  // namespace env
