// minisign public keys: the key file `minisign -G` writes, or its key line
// alone, the string `minisign -P` takes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace signing {

inline constexpr size_t kKeyIdSize = 8;
inline constexpr size_t kEd25519PublicKeySize = 32;
// minisign's comments are at most 1 KiB; anything much longer is not a key.
inline constexpr size_t kMaxPublicKeyTextSize = 4096;

// As stored, least significant byte first.
using KeyId = std::array<unsigned char, kKeyIdSize>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, kEd25519PublicKeySize> key{};

  bool operator==(const PublicKey&) const = default;
};

// Either the key file ("untrusted comment: ..." line, then the key line) or
// the key line alone, each line ending in LF, CRLF or, for the last, in
// nothing. The key line is the base64 of "Ed", the key id and the Ed25519
// key. Nothing when the text is anything else, extra lines included.
std::optional<PublicKey> parsePublicKey(std::string_view text);

// The key id as minisign shows it, the little-endian 64-bit number in
// upper-case hex, but always 16 digits: "0C0182424AC6F2A5" where minisign
// writes "C0182424AC6F2A5".
std::string keyIdText(const KeyId& id);

// The key line without a line end, in its one canonical spelling.
std::string publicKeyLine(const PublicKey& key);

}  // namespace signing
