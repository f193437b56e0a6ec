// minisign's detached signature files (.minisig), four lines:
//   untrusted comment: <text>
//   base64 of: algorithm (2 bytes), key id (8), Ed25519 signature (64)
//   trusted comment: <text>
//   base64 of: the global signature (64), Ed25519 over the signature
//              followed by the trusted comment's text
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signing/public_key.h"

namespace signing {

inline constexpr size_t kEd25519SignatureSize = 64;
// Room for minisign's longest comments (1 KiB untrusted, 8 KiB trusted);
// a signature file is read whole, so a larger one is refused unread.
inline constexpr size_t kMaxSignatureFileSize = size_t{12} * 1024;

enum class SignatureAlgorithm {
  kPrehashed,  // "ED": over the file's BLAKE2b-512 hash, minisign's default
  kLegacy,     // "Ed": over the file itself (minisign -l)
};

using Ed25519Signature = std::array<unsigned char, kEd25519SignatureSize>;

struct SignatureFile {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kPrehashed;
  KeyId keyId{};
  Ed25519Signature signature{};
  // Without the "trusted comment: " prefix: the bytes the global signature
  // covers.
  std::string trustedComment;
  Ed25519Signature globalSignature{};
};

// Lines end in LF or CRLF; the last line may lack its line end. Lines after
// the fourth are ignored, as minisign ignores them. Nothing when the four
// lines are not as above or the text is over kMaxSignatureFileSize.
std::optional<SignatureFile> parseSignatureFile(std::string_view text);

// The "timestamp:<seconds>" that minisign puts in a trusted comment by
// default ("timestamp:1700000000\tfile:agent.zip\thashed"): a word at the
// start or after a tab or blank, whole decimal digits.
struct TrustedTime {
  // Digits beyond a signed 64-bit number: no time that can be recorded and
  // read back, so the signature is refused rather than taken as unstamped.
  bool malformed = false;
  // Nothing when the comment holds no such word, or a value that is not
  // such a number.
  std::optional<int64_t> seconds;
};
TrustedTime signatureTimestamp(std::string_view trustedComment);

}  // namespace signing
