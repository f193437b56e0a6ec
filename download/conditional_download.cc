#include "download/conditional_download.h"

#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "download/archive_receiver.h"
#include "download/response_headers.h"
#include "download/transfer.h"

namespace download {
namespace {

// libcurl's default 16 KiB reads cost a poll and a receive call per 16 KiB;
// larger reads keep a fast download from spending its time in calls.
constexpr long kReceiveBufferBytes = 256L * 1024;
// With stdio's default buffer of one file system block, every received
// chunk became several small writes.
constexpr size_t kArchiveBufferBytes = size_t{256} * 1024;

// Runs one request, retrying transient failures; a failure that stays is
// reported and gives false.
bool perform(CURL* handle, ResponseHeaders& headers, TransferProgress& progress,
             const AttemptHooks& hooks, base::MessageSink sink) {
  const RequestOutcome outcome = performWithRetries(handle, headers, progress, hooks, sink);
  if (outcome.succeeded()) return true;
  reportFailure(outcome, sink);
  return false;
}

bool configureDownload(CURL* handle, ArchiveReceiver* receiver, base::MessageSink sink) {
  curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  CURLcode result = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ArchiveReceiver::write);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, receiver);
  if (result != CURLE_OK) {
    sink(base::cannotInitializeInstallerMessage(libraryText(result)), true);
    return false;
  }
  return true;
}

}  // namespace

DownloadResult downloadIfChanged(const std::string& url, const std::string& archivePath,
                                 const std::string& keyId, cache::AgentCache& cache,
                                 base::MessageSink sink) {
  using Outcome = DownloadResult::Outcome;
  DownloadResult failed;
  // Declared first so that it outlives the stream that uses it. Left
  // uninitialised: a run whose agent is current writes nothing, and pages
  // of it never touched cost nothing.
  const auto archiveBuffer = std::make_unique_for_overwrite<char[]>(kArchiveBufferBytes);
  base::OwnedFile archive(std::fopen(archivePath.c_str(), "wb"));
  if (!archive) {
    sink(base::cannotCreateArchiveMessage(errno), true);
    return failed;
  }
  // Without the larger buffer the download is slower, not wrong.
  (void)std::setvbuf(archive.get(), archiveBuffer.get(), _IOFBF, kArchiveBufferBytes);
  TransferHandle handle = openTransfer(url, sink);
  if (!handle) return failed;

  ResponseHeaders headers(sink);
  curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  TransferProgress probeProgress(false);
  if (!perform(handle.get(), headers, probeProgress, {}, sink)) return failed;
  const cache::AgentRecord probed{headers.etag.validateString(), keyId, url};

  if (!cache.share(sink)) return failed;
  // cppcheck-suppress returnDanglingLifetime ; `probed` holds copies, not views
  if (cache.isCurrent(probed)) return {Outcome::kAgentCurrent, probed, url};
  // The download needs no lock: it goes into our own work directory, and a
  // slow or stalling server must not keep other runs from the cache.
  cache.releaseLock();

  ArchiveReceiver receiver(archive.get(), headers);
  if (!configureDownload(handle.get(), &receiver, sink)) return failed;
  TransferProgress downloadProgress(isatty(STDERR_FILENO) == 1);
  const AttemptHooks resuming{
      [&](const Attempt&, RequestOutcome* failure) {
        downloadProgress.setResumedFrom(receiver.resumeOffset());
        return receiver.prepare(handle.get(), failure);
      },
      [&](RequestOutcome* outcome) { receiver.judge(outcome); }};
  if (!perform(handle.get(), headers, downloadProgress, resuming, sink)) return failed;
  handle.reset();
  if (std::fflush(archive.get()) != 0 || std::fclose(archive.release()) != 0) {
    sink(base::cannotCreateArchiveMessage(errno), true);
    return failed;
  }
  // The agent is known by the tag of the bytes received, not the probe's:
  // the file may have changed in between, or two servers may disagree.
  return {Outcome::kDownloaded, {headers.etag.validateString(), keyId, url}, url};
}

}  // namespace download
