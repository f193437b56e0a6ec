// Which failures of a request are worth trying again, and how long to wait
// before each new attempt.
#pragma once

#include <curl/curl.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace download {

inline constexpr int kDefaultRetries = 3;
inline constexpr long kLongestBackoffSeconds = 30;
inline constexpr long kLongestRetryAfterSeconds = 60;

// VX_DOWNLOAD_RETRIES: how many more attempts a transient failure gets (0:
// none); kDefaultRetries when unset or not a whole number of at least 0.
int downloadRetries();

// What a flaky network or a busy server does, as the curl tool's --retry
// counts it, plus a connection cut mid-transfer: a refused connection, a
// time-out, a reset, an empty reply, and the statuses 408, 429, 500, 502,
// 503, 504. A name that does not resolve, TLS, a refused redirect, a local
// write error or a signal is not.
bool isTransient(CURLcode code, long status);

// Seconds to wait before retry `retryNumber` (1 for the first): 1, 2, 4, ...
// up to kLongestBackoffSeconds; a Retry-After the server sent replaces it,
// up to kLongestRetryAfterSeconds.
long retryWaitSeconds(int retryNumber, std::optional<long> retryAfter);

// A Retry-After value: whole seconds, or an HTTP date (IMF-fixdate, RFC 850
// or asctime form, in GMT), as seconds after `now` (0 for a date past).
// Nothing for anything else.
std::optional<long> parseRetryAfter(std::string_view value, std::time_t now);

}  // namespace download
