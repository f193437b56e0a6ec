/*
 * Turns minisign key text into a PublicKey and back. parsePublicKey limits the size, splits the
 * lines and leaves the key line to parseKeyLine, which publicKeyLine reverses; keyIdText renders
 * the id for people.
 */
#include "signing/public_key.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "signing/base64.h"
#include "signing/text_lines.h"

namespace signing {
namespace {

constexpr std::string_view kAlgorithm = "Ed";
constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
// 2 + 8 + 32 = 42 bytes, which base64 writes as 56 characters without padding.
constexpr size_t kKeyLineSize =
    kAlgorithm.size() + kKeyIdSize + kEd25519PublicKeySize;

std::optional<PublicKey> parseKeyLine(std::string_view line) {
  std::optional<std::vector<unsigned char>> bytes =
      decodeBase64(line, kKeyLineSize);
  // decodeBase64 returns exactly kKeyLineSize bytes or nothing, so the comparison and the copies
  // below stay within them.
  if (!bytes ||
      !std::equal(kAlgorithm.begin(), kAlgorithm.end(), bytes->begin()))
    return std::nullopt;
  PublicKey key;
  auto at = bytes->begin() + kAlgorithm.size();
  std::copy_n(at, kKeyIdSize, key.id.begin());
  std::copy_n(at + kKeyIdSize, kEd25519PublicKeySize, key.key.begin());
  return key;
}

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view text) {
  if (text.size() > kMaxPublicKeyTextSize) return std::nullopt;
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() == 1) return parseKeyLine(lines[0]);
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedCommentPrefix))
    return parseKeyLine(lines[1]);
  return std::nullopt;
}

std::string keyIdText(const KeyId& id) {
  std::string text;
  // Goes from the last byte to the first, because the id is stored least significant byte first:
  // bd 4c ... f4 becomes "F4...4CBD".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    // Two digits and the terminating NUL.
    char digits[3];
    (void)std::snprintf(digits, sizeof digits, "%02X", *byte);
    text += digits;
  }
  return text;
}

std::string publicKeyLine(const PublicKey& key) {
  std::vector<unsigned char> bytes(kAlgorithm.begin(), kAlgorithm.end());
  bytes.insert(bytes.end(), key.id.begin(), key.id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  return encodeBase64(bytes.data(), bytes.size());
}

}  // namespace signing
