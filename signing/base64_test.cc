/*
 * Holds the encoder and the decoder to one spelling for each byte string. The first test runs a
 * table in both directions over the three padding lengths. The second gives decodeBase64 texts
 * that are not canonical or that encode another number of bytes, and expects nothing back.
 */
#include "signing/base64.h"

#include <gtest/gtest.h>

namespace signing {
namespace {

std::vector<unsigned char> bytesOf(std::string_view text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(Base64Test, EncodesAndDecodesEveryPaddingLength) {
  struct Case {
    std::string_view data;
    std::string_view text;
  };
  // The last row needs its explicit length because the data holds a NUL; its text uses both + and
  // /.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string_view("\xff\xfe\x00\xfb", 4), "//4A+w=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBase64(bytesOf(c.data).data(), c.data.size()), c.text)
        << c.text;
    std::optional<std::vector<unsigned char>> decoded =
        decodeBase64(c.text, c.data.size());
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, bytesOf(c.data)) << c.text;
  }
}

TEST(Base64Test, RefusesAllButTheCanonicalSpelling) {
  struct Case {
    std::string_view text;
    size_t size;
    const char* why;
  };
  // Some rows have the right length and fall only at the re-encoding: "Zm9v" for 2 bytes decodes
  // to "foo", is cut to "fo" and encodes again as "Zm8=", which differs.
  const Case cases[] = {
      {"Zm9v", 2, "more bytes than expected"},
      {"Zm8=", 3, "fewer bytes than expected"},
      {"Zm9vYg", 4, "padding left off"},
      {"Zm9vYg=", 4, "padding cut short"},
      {"Zm9vYg===", 4, "padding too long"},
      {"Zm9=Yg==", 4, "padding inside"},
      {"Zm9vY===", 4, "three padding characters"},
      {"Zm-v", 3, "URL-safe alphabet"},
      {"Zm9 ", 3, "space in place of a character"},
      {" Zm9v", 3, "leading space"},
      {"Zm9v\n", 3, "line end"},
      {"Zm\n9v", 3, "line break inside"},
      {"Zh==", 1, "unused bits not zero"},
      {"Zm9=", 2, "unused bits not zero, one pad"},
      {"", 1, "empty"},
      {std::string_view("Zm\0v", 4), 3, "NUL"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(decodeBase64(c.text, c.size).has_value()) << c.why;
}

}  // namespace
}  // namespace signing
