#include "agent/install_agent_preparation.h"

#include <fcntl.h>

#include <optional>

#include "agent/agent_signature.h"
#include "agent/payload_contents.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "base/shown_url.h"
#include "download/agent_download.h"
#include "env/agent_archive_unpacking.h"
#include "payload/zip_recognition.h"
#include "signing/public_key.h"

namespace agent {
namespace {

using base::Status;

// Recorded for a server that refuses HEAD: later runs probe it with a GET.
const std::string kProbeByGet = "GET";

// Covered by the installer file itself: nothing to download or check.
Status fromShippedArchive(const std::string& archive, const std::string& workDirectory,
                          ReadyAgent* agent) {
  Status status = env::unpackAgentArchive({archive, archive.substr(archive.rfind('/') + 1),
                                           workDirectory, workDirectory,
                                           base::kMoreRoomInTmpdirAdvice});
  // The work directory the agent runs from: still the user's alone, and
  // its script a file inside it.
  if (status.ok()) {
    base::Fd directory(open(workDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    status = directory.valid() ? cache::checkUnpackedAgent(directory.get(), workDirectory)
                               : Status::failure(base::agentDirectoryUnusableMessage(
                                     workDirectory, base::errorText(errno)));
  }
  if (!status.ok()) return std::move(status).summarize(base::kInitializeAgentFailedMessage);
  agent->script = base::joinPath(workDirectory, base::kInstallScriptName);
  return Status::success();
}

// A proxy's error page or a network's sign-in page is no damaged
// archive: the user must be told what arrived, and nothing of it cached.
Status checkIsZipArchive(const std::string& archive, const std::string& url) {
  base::Fd file(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Status::success();  // the extraction says why it cannot read it
  if (const auto arrived = payload::whatArrivedInsteadOfZip(file.get()))
    return Status::failure(base::notZipArchiveMessage(url, *arrived));
  return Status::success();
}

// What was fetched into the work directory: a ZIP archive, signed by the
// vendor's key when there is one.
Status checkFetched(const std::string& archive, const std::string& url,
                    const std::optional<signing::PublicKey>& key, base::MessageSink sink,
                    std::string* signedAt) {
  // Not an archive at all is told as such, before a signature check or
  // the extraction would call it something else.
  Status status = checkIsZipArchive(archive, url);
  if (status.ok() && key) status = checkAgentSignature(archive, url, *key, sink, signedAt);
  return status;
}

// For a run the cache cannot serve within the bound (another run keeps
// replacing it): its own copy, from its own download, leaving the cache
// to the others.
Status withoutCache(download::AgentDownload& transfer, const std::string& archive,
                    const std::string& url, const std::optional<signing::PublicKey>& key,
                    const std::string& keyId, const std::string& workDirectory,
                    base::MessageSink sink, ReadyAgent* agent) {
  download::Received received;
  Status status = transfer.fetch(&received);
  if (!status.ok()) return status;
  std::string signedAt;
  status = checkFetched(archive, url, key, sink, &signedAt);
  if (status.ok())
    status = agent->cache.checkNotOlder({received.validateString, keyId, url, signedAt});
  if (status.ok())
    status = cache::unpackPrivateAgent(archive, base::shownUrl(url), workDirectory, &agent->script);
  if (!status.ok()) return std::move(status).summarize(base::kInitializeAgentFailedMessage);
  return Status::success();
}

Status fromCache(const std::string& workDirectory, const std::string& url,
                 base::MessageSink sink, ReadyAgent* agent) {
  std::optional<signing::PublicKey> key;
  Status status = readVendorKey(workDirectory, &key);
  if (!status.ok()) return std::move(status).summarize(base::kInitializeAgentFailedMessage);
  const std::string keyId = key ? signing::keyIdText(key->id) : "";

  // Checked before anything is probed: a cache another user can write to
  // would run their agent.
  cache::AgentCache& cache = agent->cache;
  status = cache.open();
  if (!status.ok()) return status;

  // What the server has now, and whether the cache holds exactly that.
  const std::string archive = base::joinPath(workDirectory, base::kInstallAgentArchiveName);
  download::AgentDownload transfer(sink);
  download::Probe probe;
  const cache::AgentRecord cached = cache.recordFor(keyId, url);
  status = transfer.start(url, archive);
  if (status.ok())
    status = transfer.probe({cached.validateString, cached.probeMethod == kProbeByGet}, &probe);
  bool shared = false;
  if (status.ok()) status = cache.shareWithin(sink, &shared);
  if (!status.ok()) return status;
  if (!shared) return withoutCache(transfer, archive, url, key, keyId, workDirectory, sink, agent);
  const cache::AgentRecord wanted{probe.validateString, keyId, url};
  if (cache.isCurrent(wanted)) return cache.agentScriptPath(&agent->script);
  // A cache that cannot take a new agent (a read-only file system) says so
  // before the download, not after it.
  status = cache.checkReplaceable();
  if (!status.ok()) return status;

  // One run downloads a new agent for all that need it; the others wait
  // and decide again with what it recorded. Only runs that need a new
  // agent from this URL ever take that lock, and never while holding the
  // cache's: a slow server holds up no run for another agent.
  cache.releaseLock();
  bool claimed = false;
  status = cache.claimDownload(url, sink, &claimed);
  if (status.ok()) status = cache.shareWithin(sink, &shared);
  if (!status.ok()) return status;
  if (shared && cache.isCurrent(wanted)) {
    cache.releaseDownload();
    return cache.agentScriptPath(&agent->script);
  }

  // The download needs no cache lock: it goes into our own work directory,
  // and a slow or stalling server must not keep other runs from the cache.
  cache.releaseLock();
  if (!shared) {
    cache.releaseDownload();
    return withoutCache(transfer, archive, url, key, keyId, workDirectory, sink, agent);
  }
  download::Received received;
  status = transfer.fetch(&received);
  if (!status.ok()) {
    cache.releaseDownload();
    return status;
  }
  std::string signedAt;
  status = checkFetched(archive, url, key, sink, &signedAt);
  // The agent is recorded by the tag of the bytes received, not the
  // probe's: the file may have changed in between.
  bool installed = false;
  if (status.ok())
    status = cache.install(archive,
                           {received.validateString, keyId, url, signedAt,
                            probe.byGet ? kProbeByGet : ""},
                           sink, &installed);
  cache.releaseDownload();
  if (status.ok() && !installed)
    status = cache::unpackPrivateAgent(archive, base::shownUrl(url), workDirectory, &agent->script);
  if (!status.ok()) return std::move(status).summarize(base::kInitializeAgentFailedMessage);
  if (!installed) return Status::success();
  return cache.agentScriptPath(&agent->script);
}

}  // namespace

Status prepareInstallAgent(const std::string& workDirectory, base::MessageSink sink,
                           ReadyAgent* agent) {
  const std::string payloadUrl =
      readInstallAgentUrl(base::joinPath(workDirectory, base::kUrlFileName), sink);
  if (const auto shipped = shippedAgentArchive(workDirectory))
    return fromShippedArchive(*shipped, workDirectory, agent);
  return fromCache(workDirectory, installAgentUrl(payloadUrl), sink, agent);
}

}  // namespace agent
