#include "download/failure_cause.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "tests/support/scoped_environment.h"

namespace download {
namespace {

const std::vector<std::string> kProxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// Which failure gets which line, from the facts alone: each row is a cause
// that real transfers meet (the integration tests show them end to end).
TEST(CauseLine, NamesTheCauseFromWhatTheHandleKnew) {
  FailureFacts direct;
  direct.url = "https://downloads.example.com:8443/agent.zip";
  direct.hostName = "downloads.example.com";
  direct.host = "downloads.example.com:8443";
  direct.stallSeconds = 60;
  direct.trustStore = "the file /etc/ssl/certs/ca-certificates.crt";
  direct.bundleVariable = "SSL_CERT_FILE";
  FailureFacts proxied = direct;
  proxied.proxy = {"http://proxy.example.com:3128", "https_proxy"};

  auto with = [](FailureFacts facts, auto change) {
    change(facts);
    return facts;
  };
  const struct {
    const char* name;
    CURLcode code;
    long status;
    FailureFacts facts;
    std::string line;
  } cases[] = {
      {"NotFound", CURLE_OK, 404, direct,
       base::notFoundMessage("The install agent", direct.url)},
      {"Forbidden", CURLE_OK, 403, direct,
       base::httpStatusMessage(direct.url, 403, "Forbidden")},
      {"UnknownStatus", CURLE_OK, 499, direct, base::httpStatusMessage(direct.url, 499, "")},
      {"Success", CURLE_OK, 200, direct, ""},
      {"NameNotResolved", CURLE_COULDNT_RESOLVE_HOST, 0, direct,
       base::nameNotResolvedMessage("downloads.example.com")},
      {"ProxyNotResolved", CURLE_COULDNT_RESOLVE_PROXY, 0, proxied,
       base::proxyNotResolvedMessage("http://proxy.example.com:3128", "https_proxy")},
      {"Refused", CURLE_COULDNT_CONNECT, 0,
       with(direct, [](FailureFacts& f) { f.osError = ECONNREFUSED; }),
       base::connectionRefusedMessage("downloads.example.com:8443")},
      {"ProxyRefused", CURLE_COULDNT_CONNECT, 0,
       with(proxied, [](FailureFacts& f) { f.osError = ECONNREFUSED; }),
       base::proxyRefusedMessage("http://proxy.example.com:3128", "https_proxy")},
      {"Unreachable", CURLE_COULDNT_CONNECT, 0,
       with(direct, [](FailureFacts& f) { f.osError = ENETUNREACH; }),
       base::notConnectedMessage("downloads.example.com:8443", base::errorText(ENETUNREACH))},
      {"ConnectWithoutReason", CURLE_COULDNT_CONNECT, 0, direct, ""},
      {"NoAnswer", CURLE_OPERATION_TIMEDOUT, 0, direct,
       base::noAnswerMessage("downloads.example.com:8443", "", 60)},
      {"NoAnswerThroughProxy", CURLE_OPERATION_TIMEDOUT, 0, proxied,
       base::noAnswerMessage("downloads.example.com:8443", "http://proxy.example.com:3128", 60)},
      {"TooSlow", CURLE_OPERATION_TIMEDOUT, 0,
       with(direct, [](FailureFacts& f) { f.receivedBytes = 300; }),
       base::tooSlowMessage("downloads.example.com:8443", 60)},
      {"TunnelRefused", CURLE_RECV_ERROR, 0,
       with(proxied, [](FailureFacts& f) { f.connectStatus = 403; }),
       base::tunnelRefusedMessage("http://proxy.example.com:3128", "https_proxy",
                                  "downloads.example.com:8443", 403, "Forbidden")},
      // The proxy wants to know who asks, for a plain request or a tunnel;
      // a 407 of a server reached directly is just a status.
      {"ProxyWantsCredentials", CURLE_OK, 407, proxied,
       base::proxyAuthenticationMessage("http://proxy.example.com:3128", "https_proxy", 407,
                                        "Proxy Authentication Required", false)},
      {"ProxyRefusesCredentials", CURLE_RECV_ERROR, 0,
       with(proxied,
            [](FailureFacts& f) {
              f.connectStatus = 407;
              f.proxy.withCredentials = true;
            }),
       base::proxyAuthenticationMessage("http://proxy.example.com:3128", "https_proxy", 407,
                                        "Proxy Authentication Required", true)},
      {"TunnelUnauthorized", CURLE_RECV_ERROR, 0,
       with(proxied,
            [](FailureFacts& f) {
              f.connectStatus = 401;
              f.proxy.withCredentials = true;
            }),
       base::proxyAuthenticationMessage("http://proxy.example.com:3128", "https_proxy", 401,
                                        "Unauthorized", true)},
      // Asked for only in a way no password helps with.
      {"ProxyWantsNegotiateOnly", CURLE_OK, 407,
       with(proxied,
            [](FailureFacts& f) {
              f.proxy.withCredentials = true;
              f.proxyAuthOffered = CURLAUTH_NEGOTIATE;
            }),
       base::proxyAuthenticationUnsupportedMessage("http://proxy.example.com:3128",
                                                   "https_proxy", 407,
                                                   "Proxy Authentication Required")},
      {"ProxyRefusesCredentialsItCouldTake", CURLE_OK, 407,
       with(proxied,
            [](FailureFacts& f) {
              f.proxy.withCredentials = true;
              f.proxyAuthOffered = CURLAUTH_NEGOTIATE | CURLAUTH_NTLM;
            }),
       base::proxyAuthenticationMessage("http://proxy.example.com:3128", "https_proxy", 407,
                                        "Proxy Authentication Required", true)},
      {"ServerSends401ThroughProxy", CURLE_OK, 401, proxied,
       base::httpStatusMessage(direct.url, 401, "Unauthorized")},
      // To a plain request, with a password the server was never sent.
      {"PlainRequestUnauthorizedWithProxyPassword", CURLE_OK, 401,
       with(proxied,
            [](FailureFacts& f) {
              f.url = "http://downloads.example.com:8443/agent.zip";
              f.proxy.withCredentials = true;
            }),
       base::proxyAuthenticationMessage("http://proxy.example.com:3128", "https_proxy", 401,
                                        "Unauthorized", true)},
      {"PlainRequestUnauthorizedWithoutProxyPassword", CURLE_OK, 401,
       with(proxied,
            [](FailureFacts& f) { f.url = "http://downloads.example.com:8443/agent.zip"; }),
       base::httpStatusMessage("http://downloads.example.com:8443/agent.zip", 401,
                               "Unauthorized")},
      {"ServerSends407", CURLE_OK, 407, direct,
       base::httpStatusMessage(direct.url, 407, "Proxy Authentication Required")},
      // A connection cut while receiving is no proxy's doing; cut before any
      // answer, it is the server's (or the proxy's) closing it.
      {"ReceiveErrorWithoutAnswer", CURLE_RECV_ERROR, 0, direct,
       base::closedWithoutAnswerMessage("downloads.example.com:8443", "")},
      {"ReceiveErrorAfterTheStatusLine", CURLE_RECV_ERROR, 0,
       with(direct, [](FailureFacts& f) { f.responseStatus = 200; }), ""},
      {"ReceiveErrorInTheBody", CURLE_RECV_ERROR, 0,
       with(direct, [](FailureFacts& f) { f.receivedBytes = 10; }), ""},
      {"NothingThroughProxy", CURLE_GOT_NOTHING, 0, proxied,
       base::closedWithoutAnswerMessage("downloads.example.com:8443",
                                        "http://proxy.example.com:3128")},
      // What the URL is decides whose fault an unsupported protocol is.
      {"EmptyUrl", CURLE_URL_MALFORMAT, 0, FailureFacts{},
       base::unusableUrlMessage("The install agent", "", false)},
      {"BadPort", CURLE_URL_MALFORMAT, 0,
       with(FailureFacts{}, [](FailureFacts& f) { f.url = "http://h:99999/a\x1b"; }),
       base::unusableUrlMessage("The install agent", "http://h:99999/a\x1b", false)},
      {"FtpUrl", CURLE_UNSUPPORTED_PROTOCOL, 0,
       with(FailureFacts{}, [](FailureFacts& f) { f.url = "ftp://h/a"; }),
       base::unusableUrlMessage("The install agent", "ftp://h/a", false)},
      {"NotHttpReply", CURLE_UNSUPPORTED_PROTOCOL, 0, direct,
       base::notHttpAnswerMessage("downloads.example.com:8443", "")},
      {"WeirdReply", CURLE_WEIRD_SERVER_REPLY, 0, proxied,
       base::notHttpAnswerMessage("downloads.example.com:8443", "http://proxy.example.com:3128")},
      {"RedirectToFtp", CURLE_UNSUPPORTED_PROTOCOL, 0,
       with(direct, [](FailureFacts& f) {
         f.url = "ftp://h/a";
         f.redirects = 1;
       }),
       base::redirectRefusedMessage("ftp://h/a")},
      {"RedirectLoop", CURLE_TOO_MANY_REDIRECTS, 0,
       with(direct, [](FailureFacts& f) { f.redirects = 20; }),
       base::endlessRedirectsMessage(direct.url, 20)},
      {"HeaderLineTooLong", CURLE_OUT_OF_MEMORY, 0,
       with(direct, [](FailureFacts& f) { f.responseStatus = 200; }),
       base::headersTooLongMessage("downloads.example.com:8443")},
      {"OutOfMemoryElsewhere", CURLE_OUT_OF_MEMORY, 0, direct, ""},
      {"Untrusted", CURLE_PEER_FAILED_VERIFICATION, 0,
       with(direct, [](FailureFacts& f) { f.verifyResult = 20; }),
       base::untrustedCertificateMessage("downloads.example.com:8443",
                                         "the file /etc/ssl/certs/ca-certificates.crt",
                                         "SSL_CERT_FILE")},
      {"UnreadableStoreNamedByCurlCaBundle", CURLE_SSL_CACERT_BADFILE, 0,
       with(direct,
            [](FailureFacts& f) {
              f.trustStore = "the file /missing.pem";
              f.bundleVariable = "CURL_CA_BUNDLE";
            }),
       base::unreadableTrustStoreMessage("the file /missing.pem", "CURL_CA_BUNDLE")},
      {"Expired", CURLE_PEER_FAILED_VERIFICATION, 0,
       with(direct, [](FailureFacts& f) { f.verifyResult = 10; }),
       base::certificateExpiredMessage("downloads.example.com:8443")},
      {"NameMismatch", CURLE_PEER_FAILED_VERIFICATION, 0,
       with(direct, [](FailureFacts& f) { f.verifyResult = 1; }),
       base::hostNameMismatchMessage("downloads.example.com:8443")},
      {"NameMismatchFoundByOpenSsl", CURLE_PEER_FAILED_VERIFICATION, 0,
       with(direct, [](FailureFacts& f) { f.verifyResult = 62; }),
       base::hostNameMismatchMessage("downloads.example.com:8443")},
      {"Handshake", CURLE_SSL_CONNECT_ERROR, 0, direct,
       base::handshakeFailedMessage("downloads.example.com:8443")},
      {"Cut", CURLE_PARTIAL_FILE, 0, direct, ""},
  };
  testsupport::ScopedEnvironment environment;
  environment.unset("VX_INTERNAL_INSTALL_AGENT_URL");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(causeLine(row.code, row.status, row.facts, "The install agent"), row.line);
  }
}

// libcurl's rules, which decide whether the line names a proxy at all.
TEST(ExemptFromProxy, FollowsTheLibrarysNoProxyRules) {
  const struct {
    const char* host;
    const char* noProxy;
    bool exempt;
  } cases[] = {
      {"example.com", "*", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com.", "example.COM", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "other.org, example.com", true},
      {"example.com", "other.org", false},
      {"127.0.0.1", "127.0.0.1,localhost", true},
      {"127.0.0.2", "127.0.0.0/8", true},
      {"10.0.0.1", "127.0.0.0/8", false},
      {"[::1]", "::1", true},
      {"[2001:db8::5]", "2001:db8::/32", true},
      {"[2001:db9::5]", "2001:db8::/32", false},
      {"example.com", "", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.host) + " / " + row.noProxy);
    EXPECT_EQ(exemptFromProxy(row.host, row.noProxy), row.exempt);
  }
}

TEST(ProxyFor, FindsTheVariableTheLibraryUsesWithoutCredentials) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::string url;
    ProxySetting expected;
  } cases[] = {
      {"None", {}, "https://example.com/a", {}},
      {"SchemeVariable", {{"https_proxy", "http://ann:secret@proxy:3128/"}},
       "https://example.com/a", {"http://proxy:3128", "https_proxy", true}},
      {"UpperCase", {{"HTTPS_PROXY", "proxy:3128"}}, "https://example.com/a",
       {"proxy:3128", "HTTPS_PROXY"}},
      // Never HTTP_PROXY: a CGI program's caller can set it.
      {"NoUpperHttp", {{"HTTP_PROXY", "proxy:3128"}}, "http://example.com/a", {}},
      {"AllProxy", {{"all_proxy", "socks5://proxy:1080"}}, "http://example.com/a",
       {"socks5://proxy:1080", "all_proxy"}},
      {"Exempt", {{"https_proxy", "proxy:3128"}, {"no_proxy", "example.com"}},
       "https://example.com/a", {}},
      {"Empty", {{"https_proxy", ""}, {"all_proxy", "proxy:3128"}}, "https://example.com/a",
       {}},
      // A password with a character it should have percent-encoded: libcurl
      // would take what follows for the host.
      {"UnencodedAt", {{"http_proxy", "http://alice:s3cret:pw@1@127.0.0.1:3129"}},
       "http://example.com/a", {"http://127.0.0.1:3129", "http_proxy", true, true}},
      {"UnencodedSlash", {{"http_proxy", "http://alice:pa/ss@proxy:3128"}},
       "http://example.com/a", {"http://proxy:3128", "http_proxy", true, true}},
      {"UnencodedHash", {{"http_proxy", "alice:pa#ss@proxy:3128"}}, "http://example.com/a",
       {"proxy:3128", "http_proxy", true, true}},
      {"PercentEncoded", {{"http_proxy", "http://alice:s3cret%40pw@proxy:3128"}},
       "http://example.com/a", {"http://proxy:3128", "http_proxy", true, false}},
      // One "@" in the authority and one after a "/" of the password.
      {"AtAfterSlash", {{"http_proxy", "http://alice:x@localhost:5/secret@127.0.0.1:6"}},
       "http://example.com/a", {"http://127.0.0.1:6", "http_proxy", true, true}},
      // No URL at all: a blank, a port out of range.
      {"Blank", {{"http_proxy", "http://alice:pa ss@127.0.0.1:3128"}}, "http://example.com/a",
       {"http://127.0.0.1:3128", "http_proxy", true, false, true}},
      {"PortOutOfRange", {{"http_proxy", "http://proxy:99999"}}, "http://example.com/a",
       {"http://proxy:99999", "http_proxy", false, false, true}},
      // libcurl takes one slash after the scheme.
      {"OneSlash", {{"http_proxy", "http:/alice:pw@proxy:3128"}}, "http://example.com/a",
       {"http:/proxy:3128", "http_proxy", true, false, false}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testsupport::ScopedEnvironment environment;
    for (const std::string& name : kProxyVariables) environment.unset(name);
    for (const auto& [name, value] : row.set) environment.set(name, value);
    const ProxySetting found = proxyFor(row.url);
    EXPECT_EQ(found.shown, row.expected.shown);
    EXPECT_EQ(found.variable, row.expected.variable);
    EXPECT_EQ(found.withCredentials, row.expected.withCredentials);
    EXPECT_EQ(found.misread, row.expected.misread);
    EXPECT_EQ(found.unparsable, row.expected.unparsable);
  }
}

}  // namespace
}  // namespace download
