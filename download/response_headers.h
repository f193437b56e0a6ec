// The header lines a request's outcome depends on, from its final response
// only: libcurl hands over the lines of every response (redirects' and
// interim ones' too), and each status line starts afresh, so a redirect's
// ETag can never describe the body that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/message_sink.h"
#include "download/etag_header.h"

namespace download {

struct ResponseHeaders {
  explicit ResponseHeaders(base::MessageSink sink) : etag(sink) {}

  // Forgets everything: a new response begins.
  void reset();

  ETagCapture etag;
  std::string retryAfter;    // the value, empty when none came
  std::string contentRange;  // the value, empty when none came
  std::string location;      // a redirect's target as sent, empty when none came
  // The kinds of authentication its Proxy-Authenticate lines offer, as
  // CURLAUTH_* bits, kOtherAuthentication for one libcurl has no bit for.
  // Read here rather than asked of libcurl: it leaves out the kinds it was
  // built without (Negotiate, in the static program).
  unsigned long proxyAuthOffered = 0;
};

inline constexpr unsigned long kOtherAuthentication = 1UL << 30;

// libcurl header callback; `userdata` is the ResponseHeaders.
size_t captureResponseHeader(char* line, size_t size, size_t count, void* userdata);

// The first byte position of "bytes <first>-<last>/<length or *>"; nothing
// for any other form.
std::optional<int64_t> contentRangeStart(std::string_view value);

// The entity tag of a captured ETag line ("ETag: <tag>", a carriage return
// at its end left out), and whether it is a strong one (not W/...), the
// only kind a partial download may be resumed against.
std::string entityTag(const std::string& validateString);
bool isStrongEntityTag(std::string_view tag);

// Whether `tag` is an entity tag as HTTP spells it: an optional "W/", then
// visible characters between double quotes. A tag is the server's text;
// one with a control character in it could end a request's line early.
bool isEntityTag(std::string_view tag);

}  // namespace download
