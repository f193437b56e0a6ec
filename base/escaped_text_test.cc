#include "base/escaped_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Paths and URLs come from the user; the error must still be one line.
TEST(EscapedText, EscapesControlCharacters) {
  EXPECT_EQ(escapeControlCharacters("a\nb\rc\td\x01z\x7f"),
            "a\\nb\\rc\\td\\x01z\\x7f");
  EXPECT_EQ(escapeControlCharacters("caf\xc3\xa9 /x y"), "caf\xc3\xa9 /x y");
  // Characters that steer the terminal or reorder the text, as UTF-8: C1
  // controls, the bidirectional overrides, embeddings and isolates.
  const struct {
    const char* text;
    const char* escaped;
  } steering[] = {
      // NOLINTBEGIN(misc-misleading-bidirectional): the overrides are the
      // input under test, spelled as escapes, so nothing here is reordered.
      {"a\xc2\x9b" "31mb", "a\\xc2\\x9b31mb"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"x\xe2\x80\xaetxt.exe", "x\\xe2\\x80\\xaetxt.exe"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa"},
      {"\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},
      {"\xe2\x80\x94 dash", "\xe2\x80\x94 dash"},
      // Bytes that are no UTF-8: a lone CSI byte is a control to an 8-bit
      // terminal; cut, overlong and surrogate forms hide characters.
      {"cut \xc2", "cut \\xc2"},
      {"a\x9b" "31mb", "a\\x9b31mb"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xf0\x9f\x98\x80 \xe6\x97\xa5", "\xf0\x9f\x98\x80 \xe6\x97\xa5"},
      // NOLINTEND(misc-misleading-bidirectional)
  };
  for (const auto& c : steering)
    EXPECT_EQ(escapeControlCharacters(c.text), c.escaped) << c.escaped;
}

// Whole messages: documented ones span lines, and keep them.
TEST(EscapedText, KeepsTheLinesOfWholeMessages) {
  EXPECT_EQ(escapeControlCharactersKeepingLines("Error: x.\n\nPlease rerun"),
            "Error: x.\n\nPlease rerun");
  // NOLINTBEGIN(misc-misleading-bidirectional): the override is the input
  // under test, spelled as escapes.
  EXPECT_EQ(escapeControlCharactersKeepingLines("host \x1b]0;t\x07\n\xe2\x80\xae"),
            "host \\x1b]0;t\\x07\n\\xe2\\x80\\xae");
  // NOLINTEND(misc-misleading-bidirectional)
  EXPECT_EQ(escapeControlCharactersKeepingLines(""), "");
  EXPECT_EQ(escapeControlCharactersKeepingLines("\n"), "\n");
}

}  // namespace
}  // namespace base
