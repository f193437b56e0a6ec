// The two base64 lines of a signature file, written with OpenSSL's encoder
// rather than the product's, so that round trips do not check the product
// against itself.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "signing/signature_file.h"

namespace fuzz {

inline std::string base64(const std::vector<unsigned char>& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

// Algorithm, key id and signature.
inline std::string signatureLine(const signing::SignatureFile& file) {
  std::vector<unsigned char> bytes;
  const char* algorithm = file.algorithm == signing::SignatureAlgorithm::kPrehashed ? "ED" : "Ed";
  bytes.insert(bytes.end(), algorithm, algorithm + 2);
  bytes.insert(bytes.end(), file.keyId.begin(), file.keyId.end());
  bytes.insert(bytes.end(), file.signature.begin(), file.signature.end());
  return base64(bytes);
}

inline std::string globalLine(const signing::SignatureFile& file) {
  return base64({file.globalSignature.begin(), file.globalSignature.end()});
}

}  // namespace fuzz
