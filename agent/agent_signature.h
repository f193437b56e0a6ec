// The vendor's word on a downloaded agent: its minisign signature, fetched
// from beside the archive, must be one the vendor's key made.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "base/status.h"
#include "signing/public_key.h"

namespace agent {

// Downloads the signature and checks `archive` against it and `key`. A
// refusal names `url` and the reason; the archive is removed then, so
// that nothing of an agent that is not the vendor's is kept. On success
// `signedAt` is the time the signature's trusted comment gives (seconds
// since the epoch, as text), or empty when it gives none.
base::Status checkAgentSignature(const std::string& archive, const std::string& url,
                                 const signing::PublicKey& key, base::MessageSink sink,
                                 std::string* signedAt);

}  // namespace agent
