/*
 * Checks the parsing and printing of minisign public keys in two ways. Fixed keys pin down the
 * accepted forms, the byte order of the id, its leading zeros and a list of texts to refuse.
 * Freshly generated pairs then compare keyIdText and publicKeyLine with what minisign wrote
 * itself. The fresh keys need the minisign helpers; the fixed ones do not.
 */
#include "signing/public_key.h"

#include <gtest/gtest.h>

#include "signing/test_minisign.h"
#include "signing/text_lines.h"

namespace signing {
namespace {

// Written by `minisign -G` (Debian's minisign 0.11).
const std::string kComment =
    "untrusted comment: minisign public key F4673FA6AEE84CBD";
const std::string kKeyLine =
    "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG";
// The id as stored, which is the comment's F4673FA6AEE84CBD with its bytes in reverse order.
const KeyId kKeyId = {0xbd, 0x4c, 0xe8, 0xae, 0xa6, 0x3f, 0x67, 0xf4};
// The first key byte of kKeyLine.
constexpr unsigned char kFirstKeyByte = 0x72;

TEST(PublicKeyTest, ReadsTheKeyFileAndTheBareKeyLine) {
  // The comment may be empty as long as the prefix keeps its final space, and the last line end
  // may be absent. Two CRs before an LF are accepted as well.
  const std::string forms[] = {
      kComment + "\n" + kKeyLine + "\n",
      kComment + "\r\n" + kKeyLine + "\r\n",
      kComment + "\n" + kKeyLine,
      "untrusted comment: \n" + kKeyLine + "\n",
      kKeyLine,
      kKeyLine + "\n",
      kKeyLine + "\r\n",
      kKeyLine + "\r\r\n",
  };
  for (const std::string& form : forms) {
    std::optional<PublicKey> key = parsePublicKey(form);
    ASSERT_TRUE(key.has_value()) << form;
    EXPECT_EQ(key->id, kKeyId) << form;
    EXPECT_EQ(key->key[0], kFirstKeyByte) << form;
    EXPECT_EQ(keyIdText(key->id), "F4673FA6AEE84CBD");
    EXPECT_EQ(publicKeyLine(*key), kKeyLine);
  }
}

TEST(PublicKeyTest, KeyIdKeepsItsLeadingZeros) {
  // minisign's comment for this key says "C0182424AC6F2A5".
  std::optional<PublicKey> key = parsePublicKey(
      "RWSl8sZKQoIBDC/UIBfW/yrC/UUHl2mNsbhvcyZXrzhVEolhPSjVG9gA");
  ASSERT_TRUE(key.has_value());
  // The highest byte is 0x0c, which must be printed as two digits, "0C".
  EXPECT_EQ(keyIdText(key->id), "0C0182424AC6F2A5");
}

TEST(PublicKeyTest, RefusesMalformedKeys) {
  // "ED" in place of "Ed": a signature's algorithm, not a key's.
  const std::string wrongAlgorithm =
      "RUS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG";
  // The length stays at 56 characters, so the refusal has to come from decoding and not from the
  // length check.
  std::string badCharacter = kKeyLine;
  badCharacter[10] = '*';
  struct Case {
    std::string text;
    const char* why;
  };
  // Cutting the line to 52 characters leaves whole groups of four, valid base64 for 39 bytes, so
  // only the expected size of 42 rules it out. The overlong comment is otherwise well formed: 19 +
  // 4096 + 1 + 56 = 4172 characters, above the limit of 4096.
  const Case cases[] = {
      {"", "empty"},
      {"\n", "an empty line"},
      {kComment + "\n", "comment without a key"},
      {kKeyLine.substr(0, kKeyLine.size() - 1), "one character short"},
      {kKeyLine + "A", "one character long"},
      {kKeyLine.substr(0, 52), "three bytes short, still base64"},
      {kKeyLine + " ", "trailing space"},
      {" " + kKeyLine, "leading space"},
      {badCharacter, "character outside base64"},
      {wrongAlgorithm, "wrong algorithm bytes"},
      {"comment: x\n" + kKeyLine, "first line not an untrusted comment"},
      {"untrusted comment:x\n" + kKeyLine, "comment prefix without its space"},
      {kComment + "\n" + kKeyLine + "\njunk\n", "a junk line after the key"},
      {kComment + "\n" + kKeyLine + "\n\n", "an empty line after the key"},
      {"\n" + kComment + "\n" + kKeyLine, "an empty line before the comment"},
      {kKeyLine + "\n" + kComment, "key before comment"},
      {kKeyLine + "\n" + kKeyLine, "the key line twice"},
      {"untrusted comment: " + std::string(kMaxPublicKeyTextSize, 'x') + "\n" +
           kKeyLine,
       "overlong comment"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(parsePublicKey(c.text).has_value()) << c.why;
}

// minisign prints the key id in the key file's comment, without leading
// zeros; fresh key pairs show that the byte order agrees for any key.
TEST(PublicKeyTest, KeyIdAndLineAgreeWithMinisign) {
  testsupport::TemporaryTestDirectory directory("vx-signing");
  for (int round = 0; round < 3; ++round) {
    MinisignKeys keys =
        makeMinisignKeys(directory.path(), "key" + std::to_string(round));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The lines are views into keys.publicKeyText, so `keys` must live as long as they are used.
    std::vector<std::string_view> lines = splitLines(keys.publicKeyText);
    ASSERT_EQ(lines.size(), 2u) << keys.publicKeyText;
    std::optional<PublicKey> key = parsePublicKey(keys.publicKeyText);
    ASSERT_TRUE(key.has_value()) << keys.publicKeyText;
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    std::string theirs(lines[0].substr(prefix.size()));
    std::string ours = keyIdText(key->id);
    ASSERT_EQ(ours.size(), 16u);
    // Leading zeros are cut from our 16 digits before comparing, as "0C01..." would be "C01..." in
    // minisign's comment.
    EXPECT_EQ(ours.substr(ours.find_first_not_of('0')), theirs);
    EXPECT_EQ(publicKeyLine(*key), lines[1]);
  }
}

}  // namespace
}  // namespace signing
