#include "download/transfer.h"

#include "base/messages.h"
#include "download/transfer_library.h"
#include "download/transfer_settings.h"
#include "env/interruption.h"

namespace download {

std::string libraryText(CURLcode code) { return curl_easy_strerror(code); }

TransferHandle openTransfer(const std::string& url, base::MessageSink sink) {
  initializeTransferLibrary();
  TransferHandle handle(curl_easy_init());
  if (!handle) {
    sink(base::cannotInitializeInstallerMessage(libraryText(CURLE_OUT_OF_MEMORY)), true);
    return nullptr;
  }
  CURLcode result = curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  if (result != CURLE_OK) {
    sink(base::cannotInitializeInstallerMessage(libraryText(result)), true);
    return nullptr;
  }
  result = curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  if (result == CURLE_OK) result = applyProtocolPolicy(handle.get(), url);
  if (result == CURLE_OK) result = applyTrustSettings(handle.get());
  if (result == CURLE_OK) result = applyStallLimit(handle.get());
  if (result != CURLE_OK) {
    sink(base::cannotInitializeDownloadMessage(libraryText(result)), true);
    return nullptr;
  }
  return handle;
}

bool RequestOutcome::interrupted() const {
  return code == CURLE_ABORTED_BY_CALLBACK && env::interrupted();
}

RequestOutcome performRequest(CURL* handle, TransferProgress& progress) {
  RequestOutcome outcome;
  outcome.code = progress.attach(handle);
  if (outcome.code == CURLE_OK) outcome.code = curl_easy_perform(handle);
  progress.finish();
  if (outcome.code == CURLE_OK)
    outcome.code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  return outcome;
}

void reportFailure(const RequestOutcome& outcome, base::MessageSink sink) {
  if (outcome.interrupted()) return;
  if (outcome.code != CURLE_OK)
    sink(base::downloadFailedMessage(libraryText(outcome.code)), true);
  else if (outcome.status == 404)
    sink(base::serverNotReachedMessage(), true);
  else if (outcome.status >= 400)
    sink(base::httpErrorMessage(outcome.status), true);
}

}  // namespace download
