// The vendor's public key comes from a file or a command line given to the
// packer, and the installer parses it again from its payload. Any text must
// parse to nothing or to one key, spelt one way only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "signing/public_key.h"

namespace {

using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<signing::PublicKey> key = signing::parsePublicKey(text);
  if (!key) return 0;
  require(text.size() <= signing::kMaxPublicKeyTextSize, "accepted an oversized key text");

  // Each key has a single spelling, so an accepted text holds exactly it.
  std::string line = signing::publicKeyLine(*key);
  require(text.find(line) != std::string_view::npos,
          "the key line is not the one canonical spelling of the key");

  require(signing::parsePublicKey(line) == key, "the re-encoded key line parses differently");
  require(
      signing::parsePublicKey("untrusted comment: minisign public key\r\n" + line + "\n") == key,
      "the re-encoded key file parses differently");

  std::string id = signing::keyIdText(key->id);
  require(id.size() == 16 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos,
          "the key id is not 16 upper-case hex digits");
  return 0;
}
