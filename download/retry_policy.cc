/*
 * Decides whether a failed download is worth another try, how many tries there are and how long to
 * wait before each. Nothing here sleeps or keeps state: parseRetryAfter turns a server's header
 * into seconds, and retryWaitSeconds takes that number or, without one, its own growing delay.
 */
#include "download/retry_policy.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace download {
namespace {

bool isWholeNumber(std::string_view text, long* value) {
  if (text.empty()) return false;
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole text must be digits: "5s" stops early, "+5" does not parse and an overflow sets the
  // error. from_chars does accept "-5", hence the last check.
  return error == std::errc() && stop == text.data() + text.size() && *value >= 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The date forms HTTP allows; strptime reads month and day names in the C
// locale, which a program that never calls setlocale is in.
std::optional<std::time_t> parseHttpDate(std::string_view value) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  const std::string text(value);
  for (const char* form : kForms) {
    // Zeroed for each form, so fields filled by a form that failed halfway do not leak into the
    // next.
    struct tm parts {};
    const char* end = strptime(text.c_str(), form, &parts);
    // Text left over after the form means no match. timegm reads the fields as UTC, whatever the
    // local time zone.
    if (end != nullptr && *end == '\0') return timegm(&parts);
  }
  return std::nullopt;
}

}  // namespace

int downloadRetries() {
  const char* text = getenv("VX_DOWNLOAD_RETRIES");
  long retries = 0;
  // An unset, malformed or too large value gives the default, while "0" is valid and gives 0.
  if (text == nullptr || !isWholeNumber(text, &retries) || retries > 1000)
    return kDefaultRetries;
  return static_cast<int>(retries);
}

bool isTransient(CURLcode code, long status) {
  switch (code) {
    case CURLE_OK:
      // The transfer itself worked, so the HTTP status decides; for the other codes it is not
      // looked at.
      return status == 408 || status == 429 || status == 500 || status == 502 ||
             status == 503 || status == 504;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

long retryWaitSeconds(int retryNumber, std::optional<long> retryAfter) {
  if (retryAfter) return std::min(*retryAfter, kLongestRetryAfterSeconds);
  long wait = 1;
  // Retries 1, 2, 3 and 4 wait 1, 2, 4 and 8 seconds as far as the limit allows. Stopping at the
  // limit also keeps a large retryNumber from overflowing; the min below trims the last doubling.
  for (int i = 1; i < retryNumber && wait < kLongestBackoffSeconds; ++i) wait *= 2;
  return std::min(wait, kLongestBackoffSeconds);
}

std::optional<long> parseRetryAfter(std::string_view value, std::time_t now) {
  value = trimmed(value);
  long seconds = 0;
  if (isWholeNumber(value, &seconds)) return seconds;
  const std::optional<std::time_t> date = parseHttpDate(value);
  if (!date) return std::nullopt;
  // A date that has passed means no wait, not a negative one; a date 90 seconds ahead of `now`
  // gives 90.
  return *date > now ? static_cast<long>(*date - now) : 0L;
}

}  // namespace download
