// Making an install agent ready, and the one place that decides when it is
// downloaded: an agent shipped in the payload is used as it is; otherwise
// the per-user cached agent is used while the server's ETag line for the
// agent URL (and the vendor's key and the URL itself) match its record,
// and downloaded, checked and installed into the cache when they do not.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "base/status.h"
#include "cache/agent_cache.h"

namespace agent {

// An install agent ready to start.
struct ReadyAgent {
  std::string script;  // its entry script
  // For a cached agent, the cache, its lock held shared, so that no other
  // run replaces the agent while it runs; not opened for a shipped one,
  // and holding no lock for a copy of this run's own (when other runs kept
  // the cache past the bound).
  cache::AgentCache cache;
};

// Fills `agent` from the payload unpacked in `workDirectory`. Retry
// notices, waits and progress go to `sink` as they happen; a failure
// carries what the user reads.
base::Status prepareInstallAgent(const std::string& workDirectory, base::MessageSink sink,
                                 ReadyAgent* agent);

}  // namespace agent
