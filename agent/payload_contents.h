// What the unpacked payload tells the agent's preparation: where the agent
// comes from (the URL file, or the VX_INTERNAL_INSTALL_AGENT_URL override),
// the vendor's key, and an agent archive shipped along.
#pragma once

#include <optional>
#include <string>

#include "base/message_sink.h"
#include "base/status.h"
#include "signing/public_key.h"

namespace agent {

// The first line of the URL file (a carriage return before the line feed
// stays); empty when the file is missing or unreadable. The run goes on
// without a URL, so an unreadable one is only said through the sink.
std::string readInstallAgentUrl(const std::string& urlFilePath, base::MessageSink sink);

// VX_INTERNAL_INSTALL_AGENT_URL when it is set, even to nothing; else
// `payloadUrl`.
std::string installAgentUrl(const std::string& payloadUrl);

// The vendor's key from the work directory, nothing when the payload
// carries none. A key file that holds no key is a damaged installer:
// checking against nothing is no check.
base::Status readVendorKey(const std::string& workDirectory,
                           std::optional<signing::PublicKey>* key);

// The shipped agent archive in the work directory: `InstallAgent.zip`,
// else the first other name the listing returns that counts as a shipped
// agent (base/payload_layout.h).
std::optional<std::string> shippedAgentArchive(const std::string& workDirectory);

}  // namespace agent
