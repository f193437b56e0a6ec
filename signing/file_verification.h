// Checks a file against its detached minisign signature and a trusted
// public key, as `minisign -V` does: the key ids must agree, the trusted
// comment's global signature must hold and so must the file's signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "signing/public_key.h"
#include "signing/verdict.h"

namespace signing {

// A legacy signature covers the file itself, which Ed25519 takes whole: the
// file is mapped read-only, not read into memory. Larger files are refused.
inline constexpr uint64_t kMaxLegacySignedFileSize = uint64_t{4} << 30;

// `fd` is read from its start, its offset left alone; a prehashed ("ED")
// signature streams it in chunks and a legacy one maps it, so the
// program's own memory does not grow with the file. A file that cannot be read whole does not match:
// kMismatch, with the errno in `readError` (if given; 0 otherwise). A
// file that grows while a legacy signature is checked does not match either.
Verdict verifyFile(int fd, std::string_view signatureText,
                   const PublicKey& key, int* readError = nullptr);
Verdict verifyFile(const std::string& path, std::string_view signatureText,
                   const PublicKey& key, int* readError = nullptr);

}  // namespace signing
