// Making the install agent current: probe the agent URL, keep the cached
// agent when the server's ETag line equals the one on record, otherwise
// download the archive for the cache to install.
#pragma once

#include <string>

#include "base/message_sink.h"
#include "cache/agent_cache.h"

namespace download {

struct DownloadResult {
  enum class Outcome {
    kFailed,          // reported with one message
    kAgentCurrent,    // the cached agent is current; the archive file is empty
    kDownloaded,      // the archive is in the archive file
  };
  Outcome outcome = Outcome::kFailed;
  // What the cache records the new agent by.
  cache::AgentRecord record;
  // The URL the archive came from.
  std::string url;
};

// Probes `url`; when `cache` (opened) holds an agent current for the
// probe's ETag line and `keyId`, returns kAgentCurrent with the lock held
// shared; otherwise downloads the archive to `archivePath`, holding no
// lock, and returns kDownloaded for the caller to install it
// (AgentCache::install).
DownloadResult downloadIfChanged(const std::string& url, const std::string& archivePath,
                                 const std::string& keyId, cache::AgentCache& cache,
                                 base::MessageSink sink);

}  // namespace download
