#include "download/agent_download.h"

#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/messages.h"
#include "base/path_text.h"
#include "download/archive_receiver.h"
#include "download/transfer_progress.h"

namespace download {
namespace {

// libcurl's default 16 KiB reads cost a poll and a receive call per 16 KiB;
// larger reads keep a fast download from spending its time in calls.
constexpr long kReceiveBufferBytes = 256L * 1024;
// With stdio's default buffer of one file system block, every received
// chunk became several small writes.
constexpr size_t kArchiveBufferBytes = size_t{256} * 1024;

// The statuses of a server that would answer the same URL's GET: the
// method is not allowed or not implemented, or a presigned URL's
// signature, which covers the method, does not fit HEAD.
bool refusesHead(const RequestOutcome& outcome) {
  return outcome.code == CURLE_OK &&
         (outcome.status == 405 || outcome.status == 501 || outcome.status == 403);
}

base::Status configureDownload(CURL* handle, ArchiveReceiver* receiver) {
  curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  CURLcode result = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ArchiveReceiver::write);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, receiver);
  if (result != CURLE_OK)
    return base::Status::failure(base::cannotInitializeInstallerMessage(libraryText(result)));
  return base::Status::success();
}

}  // namespace

std::string AgentDownload::roomDirectory() const {
  // The run's work directory is made right in it: TMPDIR, or /tmp, which
  // is what the user can change.
  return base::directoryOf(base::directoryOf(archivePath_));
}

AgentDownload::AgentDownload(base::MessageSink sink) : sink_(sink), headers_(sink) {}

AgentDownload::~AgentDownload() = default;

base::Status AgentDownload::start(const std::string& url, const std::string& archivePath) {
  // Left uninitialised: a run whose agent is current writes nothing, and
  // pages of it never touched cost nothing.
  archiveBuffer_ = std::make_unique_for_overwrite<char[]>(kArchiveBufferBytes);
  archive_.reset(std::fopen(archivePath.c_str(), "wb"));
  if (!archive_) return base::Status::failure(base::cannotCreateArchiveMessage(errno));
  archivePath_ = archivePath;
  url_ = url;
  // Without the larger buffer the download is slower, not wrong.
  (void)std::setvbuf(archive_.get(), archiveBuffer_.get(), _IOFBF, kArchiveBufferBytes);
  return openTransfer(url, &requestHeaders_, &handle_);
}

base::Status AgentDownload::probe(const ProbeHints& hints, Probe* probe) {
  if (!hints.headRefused) {
    curl_easy_setopt(handle_.get(), CURLOPT_NOBODY, 1L);
    TransferProgress progress(false);
    const RequestOutcome outcome =
        performWithRetries(handle_.get(), headers_, progress, {}, sink_);
    if (outcome.succeeded()) {
      *probe = {outcome.status, headers_.etag.validateString()};
      return base::Status::success();
    }
    if (!refusesHead(outcome)) return failureOf(outcome);
  }
  Received received;
  bool unchanged = false;
  base::Status status = receive(hints.cachedValidateString, &received, &unchanged);
  if (!status.ok()) return status;
  if (unchanged) {
    *probe = {304, hints.cachedValidateString, true};
    return base::Status::success();
  }
  *probe = {200, received.validateString, true};
  received_ = std::move(received);
  return base::Status::success();
}

base::Status AgentDownload::fetch(Received* received) {
  if (received_) {
    *received = *received_;
    return base::Status::success();
  }
  bool unchanged = false;
  return receive("", received, &unchanged);
}

base::Status AgentDownload::receive(const std::string& cachedValidateString,
                                    Received* received, bool* unchanged) {
  ArchiveReceiver receiver(archive_.get(), roomDirectory(), headers_, requestHeaders_,
                           cachedValidateString);
  base::Status status = configureDownload(handle_.get(), &receiver);
  if (!status.ok()) return status;
  TransferProgress progress(isatty(STDERR_FILENO) == 1);
  const AttemptHooks resuming{
      [&](const Attempt&, RequestOutcome* failure) {
        progress.setResumedFrom(receiver.resumeOffset());
        return receiver.prepare(handle_.get(), failure);
      },
      [&](RequestOutcome* outcome) { receiver.judge(outcome); }};
  RequestOutcome outcome = performWithRetries(handle_.get(), headers_, progress, resuming, sink_);
  // A resumption answered with part of another file: what was received is
  // gone, and the whole file is asked for, as after a 200. Once: that
  // request carries no Range, so it cannot end this way again.
  if (receiver.startedOver())
    outcome = performWithRetries(handle_.get(), headers_, progress, resuming, sink_);
  if (!outcome.succeeded()) return failureOf(outcome);
  // The handle stays for the download the caller may still want.
  *unchanged = receiver.unchanged(outcome);
  if (*unchanged) return base::Status::success();
  handle_.reset();
  if (std::fflush(archive_.get()) != 0 || std::fclose(archive_.release()) != 0) {
    const int error = errno;
    // The last of the archive, still in the stream's buffer, did not fit.
    if (base::isNoRoomError(error))
      return base::Status::failure(
          base::noRoomMessage(roomDirectory(), 0,
                              static_cast<double>(std::max<int64_t>(receiver.freeAtStart(), 0)),
                              base::kMoreRoomInTmpdirAdvice));
    return base::Status::failure(base::cannotCreateArchiveMessage(error));
  }
  // The agent is known by the tag of the bytes received, not the probe's:
  // the file may have changed in between, or two servers may disagree.
  *received = {headers_.etag.validateString(), receiver.receivedBytes(), archivePath_};
  // Once, on a terminal: a vendor who tries the installer learns why every
  // run downloads the whole agent; a log gains nothing from it.
  if (received->validateString.empty() && isatty(STDERR_FILENO) == 1)
    sink_(base::noETagMessage(url_), true);
  return base::Status::success();
}

}  // namespace download
