/*
 * Checks splitLines on a table of short texts with the lines expected from each, varying the line
 * ends and the place of carriage returns.
 */
#include "signing/text_lines.h"

#include <gtest/gtest.h>

namespace signing {
namespace {

TEST(TextLinesTest, SplitsAtLineFeedsAndDropsCarriageReturnsAtLineEnds) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  // Empty text has no lines, yet a lone LF or CR makes one empty line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\r", {"a"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a"}},
      {"\r", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace signing
