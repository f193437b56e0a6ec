/*
 * Checks the renaming by itself on a table of lines, then the complete handler, with a vector
 * collecting what it lets through.
 */
#include "env/unzip_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace env {
namespace {

TEST(UnzipLines, TheArchiveIsNamedAsTheUserKnowsIt) {
  // Ends in a digit, so that the table can hold a longer number, 35, that begins with the same
  // text.
  const std::string fd = "/proc/77/fd/3";
  const std::string url = "https://example.test/a.zip";
  struct Case {
    std::string line, shown;
  } cases[] = {
      {"  End-of-central-directory signature not found.", ""},
      {"unzip:  cannot find zipfile directory in one of /proc/77/fd/3 or",
       "unzip:  cannot find zipfile directory in one of " + url + " or"},
      {"        /proc/77/fd/3.zip, and cannot find /proc/77/fd/3.ZIP, period.",
       "        " + url + ".zip, and cannot find " + url + ".ZIP, period."},
      // Another descriptor whose number starts the same stays itself.
      {"[/proc/77/fd/35]", "[/proc/77/fd/35]"},
      {"/proc/77/fd/3", url},
  };
  for (const Case& c : cases) {
    // An empty `shown` marks a line that must come back unchanged.
    const std::string expected = c.shown.empty() ? c.line : c.shown;
    EXPECT_EQ(withArchiveName(c.line, fd, url), expected);
  }
}

TEST(UnzipLines, TheFullDiskQuestionIsNeverShown) {
  std::vector<std::string> passed;
  const LineHandler handler = unzipLinesFor(
      "/proc/9/exe", "/home/ann/setup",
      [&passed](const std::string& line) { passed.push_back(line); });
  handler("/tmp/vxAbc123/bundle.zip:  write error (disk full?).  Continue? (y/n/^C) ");
  // With no line end after the question, what follows shares its line.
  handler("x/y:  write error (disk full?).  Continue? (y/n/^C) warning: /proc/9/exe is odd");
  handler("error: /proc/9/exe is odd");
  // Only the third line arrives. The second is dropped whole, its warning included, because the
  // question is looked for anywhere in a line and nothing is cut out of it.
  EXPECT_EQ(passed, std::vector<std::string>{"error: /home/ann/setup is odd"});
}

}  // namespace
}  // namespace env
