/*
 * Sets up a libcurl handle, runs requests on it with retries, and turns the result into a status
 * for the user. openTransfer() builds the handle, performRequest() makes one attempt and records a
 * RequestOutcome, and performWithRetries() repeats that while the failure is transient.
 * failureOf() and causeOf() then translate the final outcome. The handle, the ResponseHeaders and
 * the TransferProgress are shared by all attempts, so the per-attempt state in the latter two is
 * reset before each request.
 */
#include "download/transfer.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "base/messages.h"
#include "base/shown_url.h"
#include "download/retry_policy.h"
#include "download/transfer_library.h"
#include "download/transfer_settings.h"
#include "env/interruption.h"

namespace download {

std::string libraryText(CURLcode code) { return curl_easy_strerror(code); }

namespace {

// A proxy variable that cannot be read as the user meant it is refused
// before anything is sent: its "host" would be the end of a password, and
// go out to a name server. The one for https too when the URL is http's,
// since a redirect may lead there.
base::Status checkProxyVariables(const std::string& url) {
  const base::UrlText parts = base::splitUrl(url);
  std::vector<std::string> urls = {url};
  if (urlScheme(url) == "http") urls.push_back("https://" + url.substr(parts.scheme.size()));
  for (const std::string& candidate : urls) {
    const ProxySetting proxy = proxyFor(candidate);
    if (proxy.misread) return base::Status::failure(base::proxyMisreadMessage(proxy.variable));
    if (proxy.unparsable)
      return base::Status::failure(base::proxyUnparsableMessage(proxy.variable));
  }
  return base::Status::success();
}

}  // namespace

// The proxy check comes first, so a refused setting costs no library start-up. `*handle` is
// assigned only once every option has been accepted; on failure the local handle is cleaned up and
// the caller's is left untouched.
base::Status openTransfer(const std::string& url, RequestHeaders* headers,
                          TransferHandle* handle) {
  base::Status proxies = checkProxyVariables(url);
  if (!proxies.ok()) return proxies;
  initializeTransferLibrary();
  TransferHandle opened(curl_easy_init());
  if (!opened)
    return base::Status::failure(
        base::cannotInitializeInstallerMessage(libraryText(CURLE_OUT_OF_MEMORY)));
  CURLcode result = curl_easy_setopt(opened.get(), CURLOPT_URL, url.c_str());
  if (result != CURLE_OK)
    return base::Status::failure(base::cannotInitializeInstallerMessage(libraryText(result)));
  // From here each step runs only if the ones before it succeeded, so `result` keeps the first
  // error and that is the one reported.
  result = curl_easy_setopt(opened.get(), CURLOPT_FOLLOWLOCATION, 1L);
  if (result == CURLE_OK) result = applyProtocolPolicy(opened.get(), url);
  if (result == CURLE_OK) result = applyTrustSettings(opened.get());
  if (result == CURLE_OK) result = applyStallLimit(opened.get());
  if (result == CURLE_OK) result = applyIdentity(opened.get());
  if (result == CURLE_OK) result = applyAuthentication(opened.get());
  if (result == CURLE_OK) result = headers->apply(opened.get(), {});
  if (result != CURLE_OK)
    return base::Status::failure(base::cannotInitializeDownloadMessage(libraryText(result)));
  *handle = std::move(opened);
  return base::Status::success();
}

bool RequestOutcome::interrupted() const {
  // The code alone is ambiguous: the progress callback also aborts a transfer that has stalled, so
  // the signal state has to confirm it.
  return code == CURLE_ABORTED_BY_CALLBACK && env::interrupted();
}

RequestOutcome performRequest(CURL* handle, TransferProgress& progress) {
  RequestOutcome outcome;
  // Attaching restarts the stall clock and clears the stalled flag, so it has to happen for each
  // attempt, right before the transfer.
  outcome.code = progress.attach(handle);
  if (outcome.code == CURLE_OK) outcome.code = curl_easy_perform(handle);
  progress.finish();
  // A time-out, whichever limit noticed it first.
  if (outcome.code == CURLE_ABORTED_BY_CALLBACK && progress.stalled() && !env::interrupted())
    outcome.code = CURLE_OPERATION_TIMEDOUT;
  // The status is read only after a completed transfer; with a library error it stays 0, and the
  // code tells what happened.
  if (outcome.code == CURLE_OK)
    outcome.code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  // Gathered now, while the handle still describes this request; the next attempt on it would
  // replace the details.
  if (!outcome.succeeded()) outcome.facts = gatherFailureFacts(handle);
  return outcome;
}

std::string problemText(const RequestOutcome& outcome) {
  if (outcome.code != CURLE_OK) return libraryText(outcome.code);
  return "HTTP status " + std::to_string(outcome.status);
}

namespace {

// False when a signal cut the wait short; a signal ends the pause at once.
bool waitUnlessInterrupted(std::chrono::seconds wait) {
  // A steady clock keeps the wait's length unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  return env::retryUntilInterrupted(
      [deadline] { return std::chrono::steady_clock::now() >= deadline; },
      std::chrono::milliseconds(100));
}

}  // namespace

RequestOutcome performWithRetries(CURL* handle, ResponseHeaders& headers,
                                  TransferProgress& progress, const AttemptHooks& hooks,
                                  base::MessageSink sink) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &captureResponseHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
  // The first try is not a retry: with the default of 3 there are 4 attempts.
  const int total = 1 + downloadRetries();
  RequestOutcome outcome;
  for (int number = 1;; ++number) {
    // Runs before the reset below, so the hook can still read the previous attempt's headers. On
    // the first pass `outcome` is the default one, which counts as success unless the hook changes
    // it.
    if (hooks.before && !hooks.before({number, total}, &outcome)) return outcome;
    headers.reset();
    progress.setAttempt(number, total);
    outcome = performRequest(handle, progress);
    if (!outcome.succeeded() && outcome.facts.redirects > 0)
      outcome.facts.redirectTarget = headers.location;
    if (!outcome.succeeded()) outcome.facts.proxyAuthOffered |= headers.proxyAuthOffered;
    // Called before the decision below, so a failure the hook puts into the outcome also
    // determines whether another attempt follows.
    if (hooks.after) hooks.after(&outcome);
    // A proxy that refuses the tunnel with a 4xx refuses it again.
    const long tunnel = outcome.facts.connectStatus;
    // The loop has no condition of its own; `number == total` is what bounds it.
    if (outcome.succeeded() || outcome.interrupted() || number == total ||
        !isTransient(outcome.code, outcome.status) || (tunnel >= 400 && tunnel < 500))
      return outcome;
    // `number` is the attempt just failed and also the number of the coming retry: after attempt 1
    // the wait is that of retry 1, and the notice announces attempt 2.
    const long seconds =
        retryWaitSeconds(number, parseRetryAfter(headers.retryAfter, std::time(nullptr)));
    sink(base::retryNoticeMessage(problemText(outcome), seconds, number + 1, total), true);
    if (!waitUnlessInterrupted(std::chrono::seconds(seconds)))
      return RequestOutcome::of(CURLE_ABORTED_BY_CALLBACK);
  }
}

std::string causeOf(const RequestOutcome& outcome, const std::string& subject) {
  return causeLine(outcome.code, outcome.status, outcome.facts, subject);
}

// The order sets the precedence: a signal first, then a local failure in its own words, then the
// library's error, then the HTTP status. 404 has its own message and so must be tested before the
// general 400 and above. An outcome that matches none of these yields success.
base::Status failureOf(const RequestOutcome& outcome, const std::string& subject) {
  if (outcome.interrupted()) return base::Status::interrupted();
  if (!outcome.localFailure.empty()) return base::Status::failure(outcome.localFailure);
  base::Status reported = base::Status::success();
  if (outcome.code != CURLE_OK)
    reported = base::Status::failure(base::downloadFailedMessage(libraryText(outcome.code)));
  else if (outcome.status == 404)
    reported = base::Status::failure(base::serverNotReachedMessage());
  else if (outcome.status >= 400)
    reported = base::Status::failure(base::httpErrorMessage(outcome.status));
  else
    return reported;
  // The cause is an addition: without one, the general report stands alone.
  const std::string cause = causeOf(outcome, subject);
  if (cause.empty()) return reported;
  return std::move(reported).explain(cause);
}

}  // namespace download
