/*
 * Downloads a small body into memory, bounded by a limit, using the shared handle set-up and retry
 * loop of transfer.h. libcurl hands each chunk to collect(), which appends it to a Collected on
 * the caller's stack and stops the transfer once the body exceeds the limit. The text reaches the
 * caller only on success, and an overlong body counts as one.
 */
#include "download/small_file_download.h"

#include "download/transfer.h"

namespace download {
namespace {

struct Collected {
  std::string text;
  size_t limit = 0;
};

size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* collected = static_cast<Collected*>(userdata);
  const size_t length = size * count;
  // One byte beyond the limit is kept as the mark of an overlong body. With limit 4 and 3 bytes
  // held, room is 2: a 5-byte chunk adds 2, leaving 5. The transfer ends there, so the unsigned
  // subtraction cannot wrap.
  const size_t room = collected->limit + 1 - collected->text.size();
  if (length > room) {
    collected->text.append(data, room);
    return 0;  // ends the transfer
  }
  collected->text.append(data, length);
  return length;
}

void ignoreMessage(const std::string&, bool) {}

}  // namespace

base::Status downloadSmallFile(const std::string& url, size_t limit, const std::string& subject,
                               std::string* text, base::MessageSink sink) {
  RequestHeaders requestHeaders;
  TransferHandle handle;
  base::Status status = openTransfer(url, &requestHeaders, &handle);
  if (!status.ok()) return status;
  Collected collected{"", limit};
  curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
  if (curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect) != CURLE_OK ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &collected) != CURLE_OK)
    return base::Status::failed();
  TransferProgress progress(false);
  // An overlong header line of this response is no news to the user.
  ResponseHeaders headers(ignoreMessage);
  // Each attempt fetches the whole body again, so what a failed one left must go first or the
  // retry would append to it.
  const AttemptHooks fresh{[&collected](const Attempt&, RequestOutcome*) {
                             collected.text.clear();
                             return true;
                           },
                           {}};
  const RequestOutcome outcome = performWithRetries(handle.get(), headers, progress, fresh, sink);
  if (outcome.interrupted()) return base::Status::interrupted();
  // Tested before the outcome, because stopping in collect() makes libcurl report a write error.
  // The caller recognises the case by a text longer than `limit`.
  const bool tooLong = collected.text.size() > limit;
  if (!tooLong && !outcome.succeeded()) {
    const std::string cause = causeOf(outcome, subject);
    return cause.empty() ? base::Status::failed() : base::Status::failure(cause);
  }
  *text = std::move(collected.text);
  return base::Status::success();
}

}  // namespace download
