// A Retry-After value comes straight from the server: whatever it says, the
// wait that follows is never negative and never longer than the cap, and
// plain seconds mean exactly that many.
#include <cctype>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "download/retry_policy.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  // A fixed clock, the first byte moving it, so dates before and after it
  // are both reached.
  const std::time_t now = 784111777 + (size > 0 ? data[0] * 86400L : 0);
  const std::optional<long> seconds = download::parseRetryAfter(value, now);
  if (seconds) fuzz::require(*seconds >= 0, "a negative wait");
  bool digits = !value.empty() && value.size() < 18;
  for (char c : value) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  if (digits) {
    long expected = 0;
    for (char c : value) expected = expected * 10 + (c - '0');
    fuzz::require(seconds && *seconds == expected, "whole seconds read wrongly");
  }
  for (int retry : {1, 2, 6, 1000}) {
    const long wait = download::retryWaitSeconds(retry, seconds);
    fuzz::require(wait >= 0 && wait <= download::kLongestRetryAfterSeconds, "a wait past the cap");
  }
  return 0;
}
