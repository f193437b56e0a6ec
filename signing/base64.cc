#include "signing/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace signing {
namespace {

size_t encodedLength(size_t size) { return (size + 2) / 3 * 4; }

}  // namespace

std::string encodeBase64(const unsigned char* data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX) / 4 * 3) return "";
  // EVP_EncodeBlock adds a terminating NUL.
  std::string text(encodedLength(size) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                data, static_cast<int>(size));
  text.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return text;
}

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text,
                                                       size_t size) {
  if (text.size() != encodedLength(size) || text.size() > INT_MAX)
    return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes and skips
  // surrounding whitespace; the length check above and the comparison with
  // the re-encoding below take care of both.
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  int decoded = EVP_DecodeBlock(
      bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<size_t>(decoded) < size) return std::nullopt;
  bytes.resize(size);
  if (encodeBase64(bytes.data(), bytes.size()) != text) return std::nullopt;
  return bytes;
}

}  // namespace signing
