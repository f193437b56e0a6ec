// Making an install agent ready: one shipped in the payload, else the
// per-user cached one, downloaded again only when the server's version
// changed.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "cache/agent_cache.h"

namespace agent {

// The path of the ready agent's entry script, or empty after the failure
// has been reported. A cached agent is returned with the cache's lock held
// shared, so that no other run replaces it while it runs; `cache` is
// opened only when the cache is needed.
std::string initializeInstallAgent(const std::string& workDirectory,
                                   const std::string& url, base::MessageSink sink,
                                   cache::AgentCache& cache);

// `<directory>/install`, without doubling a trailing "/".
std::string installAgentScriptPath(const std::string& directory);

// The shipped agent archive in the work directory: `InstallAgent.zip`,
// else the first `InstallAgent_*.zip` the listing returns; empty if none.
std::string shippedAgentArchive(const std::string& workDirectory);

}  // namespace agent
