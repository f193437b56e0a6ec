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

  // What the server has now, asked with what the cache holds from there.
  const std::string archive = base::joinPath(workDirectory, base::kInstallAgentArchiveName);
  download::AgentDownload transfer(sink);
  download::Probe probe;
  const cache::AgentRecord cached = cache.recordFor(keyId, url);
  status = transfer.start(url, archive);
  if (status.ok())
    status = transfer.probe({cached.validateString, cached.probeMethod == kProbeByGet}, &probe);
  if (!status.ok()) return status;

  // Whether the cache holds exactly that, and if not, where it goes.
  cache::CacheDecision decision;
  status = cache.decide({probe.validateString, keyId, url}, sink, &decision);
  if (!status.ok()) return status;
  if (decision.kind == cache::CacheDecision::Kind::kCurrent) {
    agent->script = decision.script;
    return Status::success();
  }

  download::Received received;
  status = transfer.fetch(&received);
  if (!status.ok()) return status;
  std::string signedAt;
  status = checkFetched(archive, url, key, sink, &signedAt);
  // The agent is recorded by the tag of the bytes received, not the
  // probe's: the file may have changed in between.
  if (status.ok())
    status = cache.installVerified(archive,
                                   {received.validateString, keyId, url, signedAt,
                                    probe.byGet ? kProbeByGet : ""},
                                   workDirectory, sink, std::move(decision), &agent->script);
  if (!status.ok()) return std::move(status).summarize(base::kInitializeAgentFailedMessage);
  return Status::success();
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
