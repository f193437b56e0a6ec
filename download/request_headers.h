// The header lines the installer adds to what libcurl writes itself (the
// host, and the user agent it is given). Every request asks the caches on
// its way to revalidate with the origin server, so that a caching proxy
// never answers with an older agent, tag or signature than the server has:
// a heuristically fresh copy would otherwise hide a new agent for days, and
// hand an old one back to a run whose cache already holds the new one.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace download {

// What a request may make its answer depend on, each an entity tag as the
// server sent it; empty: no such condition.
struct RequestConditions {
  // A GET in place of a refused HEAD: the cached agent's tag, so that an
  // unchanged agent is answered 304 without its body.
  std::string ifNoneMatch;
  // A resumed download: the tag of the bytes already received. The braces
  // let conditions be written without it.
  std::string ifRange{};
};

// The lines, in the order they are sent. A condition whose tag is no valid
// entity tag is left out.
std::vector<std::string> requestHeaderLines(const RequestConditions& conditions);

// Owns the list of those lines that a handle sends, for as long as the
// handle may use it. Declare it before the handle it serves.
class RequestHeaders {
 public:
  RequestHeaders() = default;
  ~RequestHeaders();
  RequestHeaders(const RequestHeaders&) = delete;
  RequestHeaders& operator=(const RequestHeaders&) = delete;

  // Makes `handle` send the lines for `conditions` from its next request on.
  CURLcode apply(CURL* handle, const RequestConditions& conditions);

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace download
