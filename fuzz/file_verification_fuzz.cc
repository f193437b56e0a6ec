// The installer runs an agent only when its signature checks out against
// the vendor's key. The signature text, and in the split form the file too,
// come from the input; the key is a real minisign key whose secret is gone,
// so the only texts that may pass are the ones minisign made with it.
//
// Input: byte 0 chooses the form. Even: the rest is the signature text for
// the fixed signed file. Odd: bytes 1-2 (little-endian) give the length of
// the file, which follows; the signature text is what remains.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "minisign_fixture.h"
#include "signature_lines.h"
#include "signing/file_verification.h"
#include "signing/signature_file.h"

namespace {

using fuzz::require;

const signing::PublicKey& fixedKey() {
  static const signing::PublicKey key = [] {
    std::optional<signing::PublicKey> parsed = signing::parsePublicKey(fuzz::kFixedPublicKeyLine);
    if (!parsed) fuzz::fail("the fixed minisign key does not parse");
    return *parsed;
  }();
  return key;
}

bool isGenuine(std::string_view fileContent, const signing::SignatureFile& parsed) {
  for (const fuzz::GenuineSignature& genuine : fuzz::kGenuineSignatures)
    if (genuine.file == fileContent && genuine.signatureLine == fuzz::signatureLine(parsed) &&
        genuine.trustedComment == parsed.trustedComment &&
        genuine.globalLine == fuzz::globalLine(parsed))
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile signedFile("signed-file");
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content = fuzz::kSignedFile;
  std::string_view signature = input.substr(1);
  if (input[0] & 1) {
    std::string_view rest = input.substr(1);
    size_t length = 0;
    if (rest.size() >= 2) {
      length = static_cast<unsigned char>(rest[0]) | static_cast<unsigned char>(rest[1]) << 8;
      rest.remove_prefix(2);
    }
    if (length > rest.size()) length = rest.size();
    content = rest.substr(0, length);
    signature = rest.substr(length);
  }
  signedFile.fill(content);

  const signing::PublicKey& key = fixedKey();
  int readError = -1;
  signing::Verdict verdict = signing::verifyFile(signedFile.fd(), signature, key, &readError);
  require(readError == 0, "reading a memory file failed");

  std::optional<signing::SignatureFile> parsed = signing::parseSignatureFile(signature);
  require((verdict == signing::Verdict::kMalformed) == !parsed,
          "malformed verdict disagrees with the signature file parser");
  if (parsed)
    require((verdict == signing::Verdict::kOtherKey) == (parsed->keyId != key.id),
            "other-key verdict disagrees with the key ids");
  if (verdict == signing::Verdict::kValid)
    require(isGenuine(content, *parsed), "a signature minisign never made was accepted");
  else if (parsed)
    require(!isGenuine(content, *parsed), "a genuine signature was refused");

  // Both entry points run the same check; the path one opens the file itself.
  int pathReadError = -1;
  require(signing::verifyFile(signedFile.path(), signature, key, &pathReadError) == verdict,
          "checking by path and by descriptor disagree");
  require(pathReadError == 0, "reading a memory file by path failed");
  require(!signing::reasonText(verdict).empty() == (verdict != signing::Verdict::kValid),
          "a verdict without a reason, or a valid one with one");
  return 0;
}
