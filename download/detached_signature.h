// Fetching an archive's detached signature (`<archive URL>.minisig`) under
// the same transfer rules as the archive itself.
#pragma once

#include <string>

#include "base/message_sink.h"

namespace download {

// Larger than any signature file minisign writes (its trusted comment is
// one line); anything longer is no signature of ours.
inline constexpr size_t kLargestSignatureFile = size_t{12} * 1024;

struct SignatureDownload {
  enum class Outcome {
    kDownloaded,   // `text` holds the file
    kUnavailable,  // a transfer failure, an error status, a refused redirect
    kTooLarge,     // more than kLargestSignatureFile bytes
    kInterrupted,  // a signal ended it
  };
  Outcome outcome = Outcome::kUnavailable;
  std::string text;
};

// GETs `url` into memory, retrying transient failures as the archive's
// download does (its notices go to `sink`). Reports no failure: whoever
// asked for the signature tells the user what its absence means.
SignatureDownload downloadSignature(const std::string& url, base::MessageSink sink);

}  // namespace download
