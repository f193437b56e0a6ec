/*
 * Checks the parser and the time stamp reader on signature files that the real minisign made, in
 * the prehashed and the legacy form. The texts are put together from constant lines by joined(),
 * so a case can change one thing, such as a line end, a missing line or the algorithm bytes, and
 * keep the rest genuine. Each test walks a table in one loop and prints the case's text or reason
 * when it fails. The signatures themselves are not verified here; only the reading of them is
 * under test.
 */
#include "signing/signature_file.h"

#include <gtest/gtest.h>

#include "signing/base64.h"

namespace signing {
namespace {

// Made by Debian's minisign 0.11 with the key F4673FA6AEE84CBD: by default
// and with -l.
const std::string kUntrusted =
    "untrusted comment: signature from minisign secret key";
// 74 bytes make 25 groups of four characters, 100 in all, the last padded with one "=".
const std::string kPrehashedLine =
    "RUS9TOiupj9n9ND6ggTEzQVAvsemuVhmPcfWawWDxwuIe10FqPo6F4xRXwpGQWfZ3mr4e/"
    "YTVIC7mtesA4m6czco6hoy65OR9As=";
const std::string kPrehashedComment = "timestamp:1797407295\tfile:f\thashed";
const std::string kPrehashedGlobal =
    "2/ROayG6AUpDP9LWOURrPfHkpfVX6VptGuQgCb5AHBRGll1q1OspCeu4mrCxUDYATpnEuYFI"
    "YPqLSSOzj/PiDg==";
const std::string kLegacyLine =
    "RWS9TOiupj9n9KZPQ0Y3jsv+QetapYV96Un+zVc5LPUkGRD1BAJtBAmO1yUGOqZtCFzmWi2e"
    "fMKGZZsalnre3ifCQ9NLtNlB7gg=";
const std::string kLegacyComment = "timestamp:1797407295\tfile:f";
const std::string kLegacyGlobal =
    "5HGd9+KAeawfvDbQ5qdnl9YfzgSeU2+L7PGoZWjiBjnSCF4tfzCAuB+DZ8j1K8kVhu3JYWRX"
    "sNw6R8avoewNBw==";
// The key id lies in the file with its least significant byte first, so F4673FA6AEE84CBD starts
// with bd and ends with f4.
const KeyId kKeyId = {0xbd, 0x4c, 0xe8, 0xae, 0xa6, 0x3f, 0x67, 0xf4};

// Puts `end` after the last line too; a case that wants the last line open has to cut it off
// again.
std::string joined(const std::vector<std::string>& lines,
                   const std::string& end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

std::string prehashed(const std::string& end = "\n") {
  return joined({kUntrusted, kPrehashedLine,
                 "trusted comment: " + kPrehashedComment, kPrehashedGlobal},
                end);
}

// The signature line with other algorithm bytes.
std::string withAlgorithm(const char (&name)[3]) {
  // The parameter type takes a literal of two letters and its closing NUL. Key id and signature
  // bytes stay those of the real line, so a refusal can only come from the algorithm.
  std::vector<unsigned char> bytes = *decodeBase64(kPrehashedLine, 74);
  bytes[0] = static_cast<unsigned char>(name[0]);
  bytes[1] = static_cast<unsigned char>(name[1]);
  return encodeBase64(bytes.data(), bytes.size());
}

TEST(SignatureFileTest, ReadsTheFourLinesOfEitherAlgorithm) {
  struct Case {
    std::string text;
    SignatureAlgorithm algorithm;
    std::string comment;
    std::string global;
  };
  // Beyond the two algorithms, these vary what must not matter: CRLF ends, doubled carriage
  // returns, a missing last line end, an empty fifth line and further junk lines. The last case
  // shows that both comments may be empty as long as their prefixes, with the closing blank, are
  // there.
  const Case cases[] = {
      {prehashed(), SignatureAlgorithm::kPrehashed, kPrehashedComment,
       kPrehashedGlobal},
      {prehashed("\r\n"), SignatureAlgorithm::kPrehashed, kPrehashedComment,
       kPrehashedGlobal},
      {prehashed().substr(0, prehashed().size() - 1),
       SignatureAlgorithm::kPrehashed, kPrehashedComment, kPrehashedGlobal},
      {prehashed() + "\n", SignatureAlgorithm::kPrehashed, kPrehashedComment,
       kPrehashedGlobal},
      {prehashed() + "junk\nmore junk", SignatureAlgorithm::kPrehashed,
       kPrehashedComment, kPrehashedGlobal},
      {prehashed("\r\r\n"), SignatureAlgorithm::kPrehashed,
       kPrehashedComment, kPrehashedGlobal},
      {joined({kUntrusted, kLegacyLine, "trusted comment: " + kLegacyComment,
               kLegacyGlobal}),
       SignatureAlgorithm::kLegacy, kLegacyComment, kLegacyGlobal},
      {joined({"untrusted comment: ", kPrehashedLine, "trusted comment: ",
               kPrehashedGlobal}),
       SignatureAlgorithm::kPrehashed, "", kPrehashedGlobal},
  };
  for (const Case& c : cases) {
    std::optional<SignatureFile> file = parseSignatureFile(c.text);
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(file.has_value()) << c.text;
    EXPECT_EQ(file->algorithm, c.algorithm) << c.text;
    // One key made both signatures, so the same id is expected in every case.
    EXPECT_EQ(file->keyId, kKeyId) << c.text;
    EXPECT_EQ(file->trustedComment, c.comment) << c.text;
    EXPECT_EQ(encodeBase64(file->globalSignature.data(), 64), c.global);
  }
  // The file's own signature starts at byte 10 of the decoded line, after 2 algorithm bytes and 8
  // of key id.
  std::optional<SignatureFile> file = parseSignatureFile(prehashed());
  ASSERT_TRUE(file.has_value());
  std::vector<unsigned char> line = *decodeBase64(kPrehashedLine, 74);
  EXPECT_TRUE(std::equal(file->signature.begin(), file->signature.end(),
                         line.begin() + 10));
}

TEST(SignatureFileTest, RefusesMalformedFiles) {
  const std::string trusted = "trusted comment: " + kPrehashedComment;
  // Overwriting a character keeps the line's length, so the character alone must cause the
  // refusal. In `withNul`, index 20 lies behind the 17 characters of the prefix, which therefore
  // still matches and leaves the refusal to the NUL check.
  std::string badCharacter = kPrehashedLine;
  badCharacter[20] = '!';
  std::string withNul = trusted;
  withNul[20] = '\0';
  struct Case {
    std::string text;
    const char* why;
  };
  // Each text should fail for the reason beside it. Cutting four characters removes one whole
  // base64 group, so the rest is still good base64 and only its size is wrong: 71 bytes for 74, or
  // 61 for 64. The swapped lines are good base64 of the wrong size as well. Cutting ten characters
  // takes the line end and nine characters of base64.
  const Case cases[] = {
      {"", "empty"},
      {joined({kUntrusted, kPrehashedLine, trusted}), "global line missing"},
      {joined({kUntrusted, kPrehashedLine}), "two lines"},
      {prehashed().substr(0, prehashed().size() - 10), "cut in the last line"},
      {joined({kUntrusted, kPrehashedLine, kPrehashedGlobal}),
       "trusted comment line missing"},
      {joined({kPrehashedLine, trusted, kPrehashedGlobal}),
       "untrusted comment line missing"},
      {joined({"comment: x", kPrehashedLine, trusted, kPrehashedGlobal}),
       "first line not an untrusted comment"},
      {joined({kUntrusted, kPrehashedLine, kPrehashedComment,
               kPrehashedGlobal}),
       "trusted comment without its prefix"},
      {joined({kUntrusted, kPrehashedLine, "untrusted comment: x",
               kPrehashedGlobal}),
       "third line an untrusted comment"},
      {joined({kUntrusted, badCharacter, trusted, kPrehashedGlobal}),
       "signature line not base64"},
      {joined({kUntrusted, kPrehashedLine.substr(4), trusted,
               kPrehashedGlobal}),
       "signature line three bytes short"},
      {joined({kUntrusted, kPrehashedLine + " ", trusted, kPrehashedGlobal}),
       "signature line with a trailing space"},
      {joined({kUntrusted, withAlgorithm("EE"), trusted, kPrehashedGlobal}),
       "unknown algorithm"},
      {joined({kUntrusted, withAlgorithm("ed"), trusted, kPrehashedGlobal}),
       "algorithm in the wrong case"},
      {joined({kUntrusted, kPrehashedLine, trusted,
               kPrehashedGlobal.substr(4)}),
       "global signature three bytes short"},
      {joined({kUntrusted, kPrehashedLine, trusted, kPrehashedLine}),
       "signature line in place of the global signature"},
      {joined({kUntrusted, kPrehashedGlobal, trusted, kPrehashedLine}),
       "the two signature lines swapped"},
      {joined({kUntrusted, kPrehashedLine, withNul, kPrehashedGlobal}),
       "NUL in the trusted comment"},
      {joined({kUntrusted, kPrehashedLine,
               trusted + std::string(kMaxSignatureFileSize, 'x'),
               kPrehashedGlobal}),
       "over the size limit"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(parseSignatureFile(c.text).has_value()) << c.why;
}

TEST(SignatureTimestampTest, ReadsMinisignsWordAndNothingLikeIt) {
  // The largest signed 64-bit number and the one after it pin both sides of the overflow check.
  // "-5" has no digit right after the colon and so counts as no number, not as a malformed one.
  struct Case {
    const char* comment;
    std::optional<int64_t> seconds;
    bool malformed = false;
  } cases[] = {
      {"timestamp:1700000000\tfile:InstallAgent.zip\thashed", 1700000000},
      {"timestamp:1700000000\tfile:InstallAgent.zip", 1700000000},
      {"release 2 timestamp:42", 42},
      {"timestamp:0", 0},
      {"timestamp:9223372036854775807", INT64_MAX},
      {"timestamp:9223372036854775808", std::nullopt, true},
      {"timestamp:99999999999999999999", std::nullopt, true},
      {"release", std::nullopt},
      {"", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:12x", std::nullopt},
      {"timestamp:-5", std::nullopt},
      // Part of another word is no timestamp; the file name cannot pose as one.
      {"file:timestamp:99", std::nullopt},
      {"file:a.zip\ttimestamp:7", 7},
  };
  // Both fields are compared in every case, since missing seconds alone would not tell an
  // unstamped comment from a malformed one.
  for (const Case& c : cases) {
    const TrustedTime time = signatureTimestamp(c.comment);
    EXPECT_EQ(time.seconds, c.seconds) << c.comment;
    EXPECT_EQ(time.malformed, c.malformed) << c.comment;
  }
}

}  // namespace
}  // namespace signing
