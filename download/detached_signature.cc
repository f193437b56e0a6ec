/*
 * Fetches a small file into memory under a hard size limit. The write callback appends chunks to a
 * buffer that is emptied before each attempt. What the callback and the retry loop leave behind is
 * then mapped to one outcome, with text only on success.
 */
#include "download/detached_signature.h"

#include "download/transfer.h"

namespace download {
namespace {

struct Collected {
  std::string text;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* collected = static_cast<Collected*>(userdata);
  const size_t length = size * count;
  // Checked before appending, so the text never exceeds the limit: 12288 bytes in all pass, one
  // more does not.
  if (collected->text.size() + length > kLargestSignatureFile) {
    collected->tooLarge = true;
    return 0;  // ends the transfer
  }
  collected->text.append(data, length);
  return length;
}

void ignoreMessage(const std::string&, bool) {}

}  // namespace

SignatureDownload downloadSignature(const std::string& url, base::MessageSink sink) {
  using Outcome = SignatureDownload::Outcome;
  // Set-up failures are failures to download; the user hears of them as such.
  TransferHandle handle = openTransfer(url, ignoreMessage);
  if (!handle) return {};
  Collected collected;
  curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
  if (curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect) != CURLE_OK ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &collected) != CURLE_OK)
    return {};
  TransferProgress progress(false);
  ResponseHeaders headers(ignoreMessage);
  // A retry fetches the whole file again, so bytes left by a cut attempt must go first.
  const AttemptHooks fresh{[&collected](const Attempt&, RequestOutcome*) {
                             collected = Collected();
                             return true;
                           },
                           {}};
  const RequestOutcome outcome =
      performWithRetries(handle.get(), headers, progress, fresh, sink);
  if (outcome.interrupted()) return {Outcome::kInterrupted, ""};
  // Tested before success: the callback's 0 makes the transfer itself fail, which would otherwise
  // read as unavailable.
  if (collected.tooLarge) return {Outcome::kTooLarge, ""};
  if (!outcome.succeeded()) return {};
  return {Outcome::kDownloaded, std::move(collected.text)};
}

}  // namespace download
