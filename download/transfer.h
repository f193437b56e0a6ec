// One libcurl handle with the program's transfer rules, and the outcome of
// one request on it, judged but not yet reported.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>

#include "base/message_sink.h"
#include "base/status.h"
#include "download/failure_cause.h"
#include "download/request_headers.h"
#include "download/response_headers.h"
#include "download/transfer_progress.h"

namespace download {

struct HandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using TransferHandle = std::unique_ptr<CURL, HandleCleanup>;

// A handle for `url` with redirects, the protocol policy, the trust store,
// the stall limit, the user agent, authentication as the proxy or server
// asks for it, and the request lines of `headers` (which must outlive it).
// A proxy variable that cannot be read as meant fails it.
base::Status openTransfer(const std::string& url, RequestHeaders* headers,
                          TransferHandle* handle);

struct RequestOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;  // the final response's; 0 when there was none
  FailureFacts facts;  // gathered when it failed
  // A failure on this side that no network caused, in its own words: what
  // the user reads instead of the download's line.
  std::string localFailure;

  // A failure with nothing more known than the library's code.
  static RequestOutcome of(CURLcode code) {
    RequestOutcome outcome;
    outcome.code = code;
    return outcome;
  }

  bool interrupted() const;  // a signal ended it: nobody is to blame
  bool succeeded() const { return code == CURLE_OK && status < 400; }
};

// Runs the request the handle is set up for, with `progress` attached.
RequestOutcome performRequest(CURL* handle, TransferProgress& progress);

// What the user reads about a failed attempt: the library's text, or
// "HTTP status <code>".
std::string problemText(const RequestOutcome& outcome);

struct Attempt {
  int number;  // from 1
  int total;
};

// What a request needs done around each attempt; either may be empty.
struct AttemptHooks {
  // Prepares the handle (it still sees the last attempt's headers); false
  // gives up with the outcome it left in `failure`.
  std::function<bool(const Attempt& attempt, RequestOutcome* failure)> before;
  // May turn the attempt's outcome into another (a failure it noticed).
  std::function<void(RequestOutcome* outcome)> after;
};

// Runs the request up to 1 + downloadRetries() times while it fails
// transiently, saying before each wait what went wrong and when the next
// attempt starts. `headers` receives the final response's header lines of
// each attempt. A signal during a wait ends it at once, as an interrupted
// outcome.
RequestOutcome performWithRetries(CURL* handle, ResponseHeaders& headers,
                                  TransferProgress& progress, const AttemptHooks& hooks,
                                  base::MessageSink sink);

// What the user reads about a request that failed for good: the line that
// names the cause, when known, then the line that reports the failure;
// nothing for an interrupted one. `subject` names what was downloaded.
inline const std::string kAgentSubject = "The install agent";
base::Status failureOf(const RequestOutcome& outcome, const std::string& subject = kAgentSubject);

// The line alone that names the cause of a failed request; empty when
// nothing is known beyond the library's text.
std::string causeOf(const RequestOutcome& outcome, const std::string& subject);

std::string libraryText(CURLcode code);

}  // namespace download
