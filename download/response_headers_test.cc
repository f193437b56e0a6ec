/*
 * Feeds header lines to the callback the way libcurl does, and runs the parsers over well-formed
 * and malformed values. The capture tests send several responses through one ResponseHeaders, so
 * the order of the feeds matters: each status line must wipe what the lines before it left. The
 * parser tests are plain tables or single calls without shared state.
 */
#include "download/response_headers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/message_capture.h"

namespace download {
namespace {

// Lines are taken by value since the callback wants a writable char pointer. Each call must return
// the full length, or libcurl would stop the transfer.
void feed(ResponseHeaders& headers, const std::vector<std::string>& lines) {
  for (std::string line : lines)
    EXPECT_EQ(captureResponseHeader(line.data(), 1, line.size(), &headers), line.size());
}

TEST(CaptureResponseHeader, KeepsOnlyTheFinalResponsesLines) {
  ResponseHeaders headers(testsupport::captureMessage);
  feed(headers, {"HTTP/1.1 302 Found\r\n", "ETag: \"R\"\r\n", "Retry-After: 5\r\n",
                 "Location: /elsewhere\r\n", "\r\n"});
  // The captured string is the whole line, name included, with the line feed gone but the carriage
  // return kept; entityTag strips that later.
  EXPECT_EQ(headers.etag.validateString(), "ETag: \"R\"\r");
  EXPECT_EQ(headers.retryAfter, "5");
  // The lower-case name shows that case does not matter. This response has no ETag or Retry-After,
  // so both must have been emptied by its status line.
  feed(headers, {"HTTP/2 206 \r\n", "content-range: bytes 10-19/20\r\n", "\r\n"});
  EXPECT_EQ(headers.etag.validateString(), "") << "the redirect's tag is not this body's";
  EXPECT_EQ(headers.retryAfter, "");
  EXPECT_EQ(headers.contentRange, "bytes 10-19/20");
  feed(headers, {"HTTP/1.1 200 OK\r\n", "etag: W/\"x\"\r\n", "Retry-After:   7  \r\n"});
  EXPECT_EQ(headers.etag.validateString(), "etag: W/\"x\"\r");
  EXPECT_EQ(headers.retryAfter, "7");
  EXPECT_EQ(headers.contentRange, "");
  // No status line precedes this one, so it belongs to the same response: 300 characters exceed
  // the limit of 256 and the 7 stays.
  feed(headers, {"Retry-After: " + std::string(300, '9') + "\r\n"});
  EXPECT_EQ(headers.retryAfter, "7") << "an over-long value is ignored";
  EXPECT_TRUE(testsupport::takeCapturedMessages().empty());
}

TEST(ContentRangeStart, ReadsOnlyAWellFormedByteRange) {
  struct Case {
    const char* value;
    // The expected first position, or nullopt for a refused value. The row with total
    // 9223372036854775807 sits at the top of int64_t, while 99999999999999999999 overflows it and
    // must be refused, not wrapped.
    std::optional<int64_t> start;
  } cases[] = {
      {"bytes 0-99/100", 0},
      {"bytes 1000-98303/98304", 1000},
      {"bytes 5-5/*", 5},
      {"bytes 9223372036854775806-9223372036854775806/9223372036854775807",
       9223372036854775806},
      {"bytes */100", std::nullopt},
      {"bytes 10-5/100", std::nullopt},
      {"bytes 10-99/99", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 10-20", std::nullopt},
      {"bytes 10-20/", std::nullopt},
      {"bytes 10-20/x", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(contentRangeStart(c.value), c.start) << c.value;
}

TEST(EntityTag, IsTheValueAndOnlyAQuotedOneIsStrong) {
  EXPECT_EQ(entityTag("ETag: \"v1\"\r"), "\"v1\"");
  EXPECT_EQ(entityTag("etag: W/\"v1\""), "W/\"v1\"");
  EXPECT_EQ(entityTag(""), "");
  EXPECT_TRUE(isStrongEntityTag("\"v1\""));
  // Nothing between the quotes is still a valid tag, unlike the lone quote and the empty string
  // below.
  EXPECT_TRUE(isStrongEntityTag("\"\""));
  EXPECT_FALSE(isStrongEntityTag("W/\"v1\""));
  EXPECT_FALSE(isStrongEntityTag("v1"));
  // One character is both first and last here, so only the minimum size of 2 refuses it.
  EXPECT_FALSE(isStrongEntityTag("\""));
  EXPECT_FALSE(isStrongEntityTag(""));
  // Sent back as If-Range, a control character would end the line early.
  EXPECT_FALSE(isStrongEntityTag("\"r1\rX-Injected: 1\""));
  // A blank is 0x20, the highest of the low codes that isEntityTag refuses.
  EXPECT_FALSE(isStrongEntityTag("\"a b\""));
  EXPECT_EQ(entityTag("ETag:\t\"v1\"\r"), "\"v1\"");
}

// Which kinds of authentication a proxy asked for, read from its own
// lines: libcurl leaves out the kinds it was built without.
TEST(CaptureResponseHeader, ReadsTheKindsOfAuthenticationAProxyOffers) {
  const struct {
    std::vector<std::string> lines;
    // The bits expected once all the lines of the row are in. Kerberos has no name of its own in
    // the callback and falls to kOtherAuthentication; WWW-Authenticate comes from a server, not a
    // proxy, and sets nothing.
    unsigned long offered;
  } cases[] = {
      {{"Proxy-Authenticate: Negotiate\r\n"}, CURLAUTH_NEGOTIATE},
      {{"proxy-authenticate: NTLM\r\n", "Proxy-Authenticate: Basic realm=\"x\"\r\n"},
       CURLAUTH_NTLM | CURLAUTH_BASIC},
      {{"Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n"}, CURLAUTH_DIGEST},
      {{"Proxy-Authenticate: Kerberos\r\n"}, kOtherAuthentication},
      {{"WWW-Authenticate: Basic\r\n"}, 0},
  };
  for (const auto& row : cases) {
    ResponseHeaders headers(testsupport::captureMessage);
    // The status line is fed before the row and not between its lines, so the bits of a row with
    // two lines add up.
    feed(headers, {"HTTP/1.1 407 Proxy Authentication Required\r\n"});
    feed(headers, row.lines);
    EXPECT_EQ(headers.proxyAuthOffered, row.offered) << row.lines.front();
    feed(headers, {"HTTP/1.1 200 OK\r\n"});
    EXPECT_EQ(headers.proxyAuthOffered, 0u) << "a new response starts afresh";
  }
}

}  // namespace
}  // namespace download
