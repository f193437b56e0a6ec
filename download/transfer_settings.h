// The transfer options beyond URL and body handling, grouped by concern.
// Each returns the first libcurl error, CURLE_OK when all took.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace download {

inline constexpr long kMaximumRedirects = 20;
inline constexpr long kDefaultStallSeconds = 60;
// Bytes per second a transfer must average over the stall time.
inline constexpr long kLowestRate = 1024;

// Only http and https, for the first request as for redirects: the agent
// fetched is run, and nothing else we could fetch from has any business
// being an agent. An https URL never leaves https on a redirect; at most
// 20 hops.
CURLcode applyProtocolPolicy(CURL* handle, const std::string& url);

// The lower-case scheme of a URL as libcurl itself reads it (so that the
// policy and the transfer never disagree), empty when it cannot be parsed.
std::string urlScheme(const std::string& url);

// Where the trusted CA certificates are: a bundle file and a directory,
// each empty when there is none.
struct TrustStore {
  std::string bundleFile;
  std::string certificateDirectory;
};

// The bundle files of the distributions, in the order they are tried.
extern const std::vector<std::string> kUsualBundleFiles;
inline const std::string kUsualCertificateDirectory = "/etc/ssl/certs";

// CURL_CA_BUNDLE, else SSL_CERT_FILE, and SSL_CERT_DIR (empty counts as
// unset); when none is set, the first regular file of `bundleFiles` and
// `certificateDirectory` when it is a directory.
TrustStore findTrustStore(
    const std::vector<std::string>& bundleFiles = kUsualBundleFiles,
    const std::string& certificateDirectory = kUsualCertificateDirectory);

// The variable a user sets to give this program a CA bundle: CURL_CA_BUNDLE
// when it is set, for it comes first; else SSL_CERT_FILE.
std::string bundleVariable();

// The trust store found; verification itself is never turned off, and with
// no trust store at all every https transfer fails.
CURLcode applyTrustSettings(CURL* handle);

// Bounds every attempt by the stall time (VX_DOWNLOAD_STALL_TIMEOUT
// seconds, else 60): the connection's set-up (name lookup, connect, a
// proxy's CONNECT, the TLS handshake) must end within it, and afterwards
// the transfer must average kLowestRate over it. Nothing else bounds a
// server that accepts and then says nothing.
CURLcode applyStallLimit(CURL* handle);
long stallSeconds();

// Names the program in every request, the proxy's CONNECT included
// (base::userAgent()).
CURLcode applyIdentity(CURL* handle);

// Credentials in the proxy variable or the agent URL are offered in
// whichever way the proxy or server asks for: Basic, Digest or NTLM (no
// Negotiate: the program has no Kerberos). Corporate proxies often offer
// NTLM or Digest alone.
inline constexpr unsigned long kOfferedAuthentication = CURLAUTH_BASIC | CURLAUTH_DIGEST |
                                                        CURLAUTH_NTLM;
CURLcode applyAuthentication(CURL* handle);

}  // namespace download
