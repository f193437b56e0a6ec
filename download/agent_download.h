// Transferring the install agent archive: a probe without body, then,
// should the caller want it, the archive itself, on one connection. This
// folder only transfers and says what arrived; whether to download at all
// is the caller's decision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/message_sink.h"
#include "base/owned_handles.h"
#include "base/status.h"
#include "download/response_headers.h"
#include "download/transfer.h"

namespace download {

// What the final response of the probe said.
struct Probe {
  long status = 0;             // the HTTP status; 0 when there was none
  std::string validateString;  // its ETag header line; empty when none came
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

  // Asks for the archive without its body, retrying transient failures.
  // An error status (400 and above) is a failure.
  base::Status probe(Probe* probe);

  // Downloads the archive into the archive file, resuming a cut transfer
  // where the server can vouch that the file is still the same, so that the
  // file ends up byte for byte the server's; a progress line on standard
  // error when it is a terminal.
  base::Status fetch(Received* received);

 private:
  // The directory a file system without room for the archive is named by.
  std::string roomDirectory() const;

  base::MessageSink sink_;
  // Declared before the stream that uses it, so that it outlives it.
  std::unique_ptr<char[]> archiveBuffer_;
  base::OwnedFile archive_;
  std::string archivePath_;
  TransferHandle handle_;
  ResponseHeaders headers_;
};

}  // namespace download
