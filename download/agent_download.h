// Transferring the install agent archive: a probe without body, then,
// should the caller want it, the archive itself, on one connection. This
// folder only transfers and says what arrived; whether to download at all
// is the caller's decision.
//
// Some servers refuse HEAD: application servers and storage front ends
// answer 405 or 501, and a presigned storage URL answers 403, since its
// signature covers the method. For them the probe is a conditional GET,
// which answers 304 when the cached agent is current and brings the new
// archive along when it is not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/message_sink.h"
#include "base/owned_handles.h"
#include "base/status.h"
#include "download/request_headers.h"
#include "download/response_headers.h"
#include "download/transfer.h"

namespace download {

// What the cache holds that the probe can use.
struct ProbeHints {
  // The ETag line of the cached agent from this URL (under this
  // installer's key); empty when there is none.
  std::string cachedValidateString;
  // The server refused HEAD when that agent came: ask with a GET at once.
  bool headRefused = false;
};

// What the final response of the probe said.
struct Probe {
  long status = 0;             // the HTTP status; 0 when there was none
  // Its ETag header line, empty when none came; after a GET that found the
  // cached agent unchanged, the cached one.
  std::string validateString;
  // The probe was a GET: the server refuses HEAD.
  bool byGet = false;
};

// What the download delivered.
struct Received {
  std::string validateString;  // the ETag line of the response with the bytes
  int64_t bytes = 0;
  std::string path;            // where they are
};

class AgentDownload {
 public:
  // Retry notices, and an overlong header line, go to `sink` as they happen.
  explicit AgentDownload(base::MessageSink sink);
  ~AgentDownload();
  AgentDownload(const AgentDownload&) = delete;
  AgentDownload& operator=(const AgentDownload&) = delete;

  // Creates (or empties) the archive file and sets a transfer up for `url`;
  // nothing goes over the network yet.
  base::Status start(const std::string& url, const std::string& archivePath);

  // Asks for the archive without its body, retrying transient failures,
  // with HEAD; when the server refuses HEAD (405, 501, 403), or did so
  // before, with a GET conditional on the cached agent's tag, whose body,
  // when the agent changed, is the download. An error status (400 and
  // above) is a failure: the GET's own, after a refused HEAD.
  base::Status probe(const ProbeHints& hints, Probe* probe);

  // Downloads the archive into the archive file, resuming a cut transfer
  // where the server can vouch that the file is still the same, so that the
  // file ends up byte for byte the server's; a progress line on standard
  // error when it is a terminal. What a probe's GET brought is not asked
  // for again.
  base::Status fetch(Received* received);

 private:
  // The directory a file system without room for the archive is named by.
  std::string roomDirectory() const;
  // A GET for the archive; with `cachedValidateString`, only when the
  // server's tag differs from it (`*unchanged` true: it did not, and the
  // archive file is still empty).
  base::Status receive(const std::string& cachedValidateString, Received* received,
                       bool* unchanged);

  base::MessageSink sink_;
  // Declared before the stream that uses it, so that it outlives it.
  std::unique_ptr<char[]> archiveBuffer_;
  base::OwnedFile archive_;
  std::string archivePath_;
  std::string url_;
  // Declared before the handle that sends them.
  RequestHeaders requestHeaders_;
  TransferHandle handle_;
  ResponseHeaders headers_;
  // What the probe's GET delivered, when it brought the archive.
  std::optional<Received> received_;
};

}  // namespace download
