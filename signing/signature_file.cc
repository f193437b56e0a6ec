/*
 * Turns the text of a detached signature into fixed-size fields and reads the time stamp out of a
 * trusted comment. Parsing checks size, line count, NUL bytes and prefixes before it decodes any
 * base64, and fills a SignatureFile only after the last check, so a caller gets a complete one or
 * nothing. No signature is verified here and the key id is not compared with any key; that is left
 * to the caller.
 */
#include "signing/signature_file.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "signing/base64.h"
#include "signing/text_lines.h"

namespace signing {
namespace {

constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr size_t kAlgorithmSize = 2;
constexpr size_t kSignatureLineSize =
    kAlgorithmSize + kKeyIdSize + kEd25519SignatureSize;

// Reads two bytes without looking at the length, so `bytes` must hold at least kAlgorithmSize.
std::optional<SignatureAlgorithm> algorithmOf(
    const std::vector<unsigned char>& bytes) {
  std::string_view name(reinterpret_cast<const char*>(bytes.data()),
                        kAlgorithmSize);
  if (name == kPrehashedAlgorithm) return SignatureAlgorithm::kPrehashed;
  if (name == kLegacyAlgorithm) return SignatureAlgorithm::kLegacy;
  return std::nullopt;
}

}  // namespace

std::optional<SignatureFile> parseSignatureFile(std::string_view text) {
  if (text.size() > kMaxSignatureFileSize) return std::nullopt;
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() < 4) return std::nullopt;
  // Dropped before the NUL check, so a NUL in the ignored lines does not refuse the file.
  lines.resize(4);
  // minisign handles its lines as C strings: a NUL would make it read
  // other lines, or another trusted comment, than these.
  for (std::string_view line : lines)
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
  if (!lines[0].starts_with(kUntrustedCommentPrefix) ||
      !lines[2].starts_with(kTrustedCommentPrefix))
    return std::nullopt;

  std::optional<std::vector<unsigned char>> signatureLine =
      decodeBase64(lines[1], kSignatureLineSize);
  std::optional<std::vector<unsigned char>> globalLine =
      decodeBase64(lines[3], kEd25519SignatureSize);
  if (!signatureLine || !globalLine) return std::nullopt;
  std::optional<SignatureAlgorithm> algorithm = algorithmOf(*signatureLine);
  if (!algorithm) return std::nullopt;

  SignatureFile file;
  file.algorithm = *algorithm;
  // In the 74 decoded bytes the key id takes 2 to 9 and the signature 10 to 73.
  auto at = signatureLine->begin() + kAlgorithmSize;
  std::copy_n(at, kKeyIdSize, file.keyId.begin());
  std::copy_n(at + kKeyIdSize, kEd25519SignatureSize, file.signature.begin());
  file.trustedComment = lines[2].substr(kTrustedCommentPrefix.size());
  std::copy(globalLine->begin(), globalLine->end(),
            file.globalSignature.begin());
  return file;
}

TrustedTime signatureTimestamp(std::string_view trustedComment) {
  constexpr std::string_view kKey = "timestamp:";
  // The first match that starts a word decides, even when its value is unusable: "timestamp:x
  // timestamp:7" gives nothing, not 7.
  for (size_t at = trustedComment.find(kKey); at != std::string_view::npos;
       at = trustedComment.find(kKey, at + 1)) {
    if (at != 0 && trustedComment[at - 1] != '\t' && trustedComment[at - 1] != ' ') continue;
    size_t end = at + kKey.size();
    int64_t seconds = 0;
    size_t digits = 0;
    for (; end < trustedComment.size() && trustedComment[end] >= '0' &&
           trustedComment[end] <= '9';
         ++end, ++digits) {
      const int digit = trustedComment[end] - '0';
      // Tested before multiplying, as signed overflow is undefined. After 922337203685477580 a
      // digit 7 still fits, while for 8 the bound drops to 922337203685477579 and the value is
      // malformed.
      if (seconds > (INT64_MAX - digit) / 10) return {true, std::nullopt};
      seconds = seconds * 10 + digit;
    }
    const bool wordEnds = end == trustedComment.size() || trustedComment[end] == '\t' ||
                          trustedComment[end] == ' ';
    if (digits == 0 || !wordEnds) return {};
    return {false, seconds};
  }
  return {};
}

}  // namespace signing
