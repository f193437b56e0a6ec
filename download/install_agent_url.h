// Where the install agent archive comes from: the payload's URL file, or
// the VX_INTERNAL_INSTALL_AGENT_URL override.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "cache/agent_cache.h"
#include "download/conditional_download.h"

namespace download {

// The first line of the URL file (a carriage return before the line feed
// stays); empty when the file is missing or unreadable, the latter
// reported.
std::string readInstallAgentUrl(const std::string& urlFilePath,
                                base::MessageSink sink);

// Applies the override (even an empty one) and runs the conditional
// download into `archivePath`.
DownloadResult downloadInstallAgent(const std::string& archivePath, const std::string& url,
                                    const std::string& keyId, cache::AgentCache& cache,
                                    base::MessageSink sink);

}  // namespace download
