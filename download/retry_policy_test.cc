/*
 * Table-driven checks of the retry rules: which failures count as transient, how long each wait
 * lasts, how a Retry-After value is read and how VX_DOWNLOAD_RETRIES is parsed. The first three
 * tests use pure inputs, the date cases being measured from a fixed `now` rather than the clock.
 * Only the last one touches process state, through a ScopedEnvironment made anew for each case.
 */
#include "download/retry_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"

namespace download {
namespace {

TEST(IsTransient, CountsWhatAFlakyNetworkOrABusyServerDoes) {
  for (CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT, CURLE_RECV_ERROR,
                        CURLE_SEND_ERROR, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING, CURLE_HTTP2,
                        CURLE_HTTP2_STREAM})
    EXPECT_TRUE(isTransient(code, 0)) << curl_easy_strerror(code);
  for (CURLcode code : {CURLE_COULDNT_RESOLVE_HOST, CURLE_PEER_FAILED_VERIFICATION,
                        CURLE_SSL_CONNECT_ERROR, CURLE_UNSUPPORTED_PROTOCOL,
                        CURLE_TOO_MANY_REDIRECTS, CURLE_WRITE_ERROR, CURLE_ABORTED_BY_CALLBACK,
                        CURLE_RANGE_ERROR, CURLE_URL_MALFORMAT})
    EXPECT_FALSE(isTransient(code, 0)) << curl_easy_strerror(code);
  // With CURLE_OK the status alone decides. Being a 5xx is not enough: 501 and 505 are expected to
  // be final.
  for (long status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(isTransient(CURLE_OK, status));
  for (long status : {200, 206, 301, 400, 401, 403, 404, 410, 501, 505})
    EXPECT_FALSE(isTransient(CURLE_OK, status)) << status;
}

TEST(RetryWaitSeconds, DoublesUpToHalfAMinuteOrTakesTheServersWord) {
  // Doubling would give 32 for the sixth retry; the cap makes it 30, and it stays there.
  const long backoff[] = {1, 2, 4, 8, 16, 30, 30};
  for (int retry = 1; retry <= 7; ++retry)
    EXPECT_EQ(retryWaitSeconds(retry, std::nullopt), backoff[retry - 1]) << retry;
  // A retry number far beyond any usable shift width must still give the cap, not an overflowed
  // value.
  EXPECT_EQ(retryWaitSeconds(1000, std::nullopt), 30);
  // A Retry-After of 0 counts as an answer: it replaces the 16 seconds the fifth retry would
  // otherwise wait.
  EXPECT_EQ(retryWaitSeconds(5, 0L), 0);
  EXPECT_EQ(retryWaitSeconds(1, 7L), 7);
  EXPECT_EQ(retryWaitSeconds(1, 3600L), 60);
}

TEST(ParseRetryAfter, TakesSecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::time_t now = 784111777;
  // The dates are read against 08:49:37, so 08:49:47 gives 10 and 08:50:37 gives 60, while
  // 08:49:27 is past and gives 0 rather than -10.
  struct Case {
    const char* value;
    std::optional<long> seconds;
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {" 5\r", 5},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60},
      {"Sun Nov  6 08:49:57 1994", 20},
      {"Sun, 06 Nov 1994 08:49:27 GMT", 0},  // past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 CET", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.seconds) << c.value;
}

TEST(DownloadRetries, AWholeNumberOrTheDefault) {
  // The last two rows fix the upper bound: 1000 is accepted, 1001 falls back to the default
  // instead of being clamped.
  struct Case {
    std::optional<std::string> value;
    int retries;
  } cases[] = {{std::nullopt, 3}, {"", 3},   {"0", 0},   {"5", 5},    {"-1", 3},
               {"two", 3},        {"2x", 3}, {" 2", 3},  {"1000", 1000}, {"1001", 3}};
  for (const Case& c : cases) {
    testsupport::ScopedEnvironment environment;
    environment.assign("VX_DOWNLOAD_RETRIES", c.value);
    EXPECT_EQ(downloadRetries(), c.retries) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace download
