// The value of --agent-public-key: the minisign public key the installer
// will check its install agent's signature with.
#pragma once

#include <string>

#include "packer/status.h"
#include "signing/public_key.h"

namespace packer {

// `value` names a minisign public key file, or is the base64 key line
// itself. A file of that name, if there is one, must hold a key file or a
// key line; only when there is none is the value taken as the key line.
Status loadAgentPublicKey(const std::string& value, signing::PublicKey* key);

}  // namespace packer
