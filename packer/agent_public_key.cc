/*
 * Decides whether the option's value is a file or key text and parses it as that; `*key` is
 * written only after a successful parse.
 */
#include "packer/agent_public_key.h"

#include <sys/stat.h>

#include <optional>

#include "base/file_reading.h"

namespace packer {

Status loadAgentPublicKey(const std::string& value, signing::PublicKey* key) {
  const std::string shown = "bad --agent-public-key '" + value + "': ";
  struct stat info;
  // Whatever stat finds, even a directory, is read as a file, with no second try as key text. Any
  // stat failure, not just a missing file, leads to the parse below.
  if (::stat(value.c_str(), &info) == 0) {
    std::string text;
    Status status = base::readFileHead(value, signing::kMaxPublicKeyTextSize,
                                       "agent public key " + value, &text);
    if (!status.ok()) return status;
    std::optional<signing::PublicKey> parsed = signing::parsePublicKey(text);
    if (!parsed)
      return Status::failure(shown + "the file holds no minisign public key");
    *key = *parsed;
    return Status::success();
  }
  std::optional<signing::PublicKey> parsed = signing::parsePublicKey(value);
  if (!parsed)
    return Status::failure(shown +
                           "neither a minisign public key nor a file holding one");
  *key = *parsed;
  return Status::success();
}

}  // namespace packer
