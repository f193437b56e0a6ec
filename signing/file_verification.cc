#include "signing/file_verification.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_reading.h"
#include "base/owned_handles.h"
#include "signing/signature_file.h"

namespace signing {
namespace {

constexpr size_t kChunkSize = size_t{256} * 1024;
constexpr size_t kBlake2b512Size = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OwnedMdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

bool ed25519Verifies(const PublicKey& key, const Ed25519Signature& signature,
                     const unsigned char* message, size_t size) {
  // OpenSSL wants a message pointer even for an empty message.
  static const unsigned char kEmpty = 0;
  OwnedPkey pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  OwnedMdContext context(EVP_MD_CTX_new());
  bool verified =
      pkey && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr,
                           pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       size == 0 ? &kEmpty : message, size) == 1;
  // A failure left on OpenSSL's error queue would later be read by libcurl
  // as one of its own.
  if (!verified) ERR_clear_error();
  return verified;
}

bool prehashedFileVerifies(int fd, const PublicKey& key,
                           const Ed25519Signature& signature, int* error) {
  OwnedMdContext context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
    ERR_clear_error();
    *error = ENOMEM;
    return false;
  }
  std::vector<unsigned char> chunk(kChunkSize);
  off_t offset = 0;
  for (;;) {
    ssize_t n = base::readFully(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      *error = errno;
      return false;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(),
                         static_cast<size_t>(n)) != 1) {
      ERR_clear_error();
      *error = ENOMEM;
      return false;
    }
    offset += n;
  }
  unsigned char digest[kBlake2b512Size];
  unsigned int digestSize = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digestSize) != 1 ||
      digestSize != sizeof digest) {
    ERR_clear_error();
    *error = ENOMEM;
    return false;
  }
  return ed25519Verifies(key, signature, digest, sizeof digest);
}

// Ed25519 takes the signed message whole, so the file is mapped read-only
// rather than read: its pages are the page cache's, which the kernel can
// drop and read again, and the program's own memory stays what it is
// whatever the file's size. The file is the run's own download in its
// private work directory; nobody else can truncate it under the mapping.
bool legacyFileVerifies(int fd, const PublicKey& key,
                        const Ed25519Signature& signature, int* error) {
  struct stat before;
  if (::fstat(fd, &before) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISREG(before.st_mode)) {
    *error = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  if (size > kMaxLegacySignedFileSize) {
    *error = EFBIG;
    return false;
  }
  if (size == 0) return ed25519Verifies(key, signature, nullptr, 0);
  void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    *error = errno;
    return false;
  }
  // Read once, front to back.
  (void)::madvise(mapped, static_cast<size_t>(size), MADV_SEQUENTIAL);
  const bool verified = ed25519Verifies(key, signature, static_cast<const unsigned char*>(mapped),
                                        static_cast<size_t>(size));
  ::munmap(mapped, static_cast<size_t>(size));
  // A file that changed size meanwhile is not the one that was checked.
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_size != before.st_size) return false;
  return verified;
}

// Everything that needs no read of the signed file; kValid means that the
// file itself is to be checked against `*parsed` next.
Verdict checkBeforeReading(std::string_view signatureText,
                           const PublicKey& key,
                           std::optional<SignatureFile>* parsed) {
  *parsed = parseSignatureFile(signatureText);
  if (!*parsed) return Verdict::kMalformed;
  const SignatureFile& file = **parsed;
  if (file.keyId != key.id) return Verdict::kOtherKey;
  std::vector<unsigned char> covered(file.signature.begin(),
                                     file.signature.end());
  covered.insert(covered.end(), file.trustedComment.begin(),
                 file.trustedComment.end());
  if (!ed25519Verifies(key, file.globalSignature, covered.data(),
                       covered.size()))
    return Verdict::kMismatch;
  return Verdict::kValid;
}

Verdict checkContent(int fd, const SignatureFile& file, const PublicKey& key,
                     int* readError) {
  int error = 0;
  bool verified =
      file.algorithm == SignatureAlgorithm::kPrehashed
          ? prehashedFileVerifies(fd, key, file.signature, &error)
          : legacyFileVerifies(fd, key, file.signature, &error);
  if (readError != nullptr) *readError = error;
  return verified ? Verdict::kValid : Verdict::kMismatch;
}

}  // namespace

Verdict verifyFile(int fd, std::string_view signatureText,
                   const PublicKey& key, int* readError) {
  if (readError != nullptr) *readError = 0;
  std::optional<SignatureFile> parsed;
  Verdict verdict = checkBeforeReading(signatureText, key, &parsed);
  if (verdict != Verdict::kValid) return verdict;
  return checkContent(fd, *parsed, key, readError);
}

Verdict verifyFile(const std::string& path, std::string_view signatureText,
                   const PublicKey& key, int* readError) {
  if (readError != nullptr) *readError = 0;
  std::optional<SignatureFile> parsed;
  Verdict verdict = checkBeforeReading(signatureText, key, &parsed);
  if (verdict != Verdict::kValid) return verdict;
  // O_NONBLOCK: a FIFO must not hang the open; reading it then fails.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (readError != nullptr) *readError = errno;
    return Verdict::kMismatch;
  }
  return checkContent(fd.get(), *parsed, key, readError);
}

}  // namespace signing
