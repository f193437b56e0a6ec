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
      {"cut \xc2", "cut \xc2"},
      // NOLINTEND(misc-misleading-bidirectional)
  };
  for (const auto& c : steering)
    EXPECT_EQ(escapeControlCharacters(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace base
