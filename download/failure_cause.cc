#include "download/failure_cause.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/messages.h"
#include "base/shown_url.h"
#include "download/transfer_settings.h"

namespace download {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlCleanup>;

ParsedUrl parseUrl(const std::string& url) {
  ParsedUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return parsed;
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return "";
  std::unique_ptr<char, TextCleanup> owned(text);
  return owned.get();
}

// A proxy variable's value as shown: scheme, host and port, without user
// name and password ("http://user:secret@proxy:3128/" as
// "http://proxy:3128"), and what else it says about itself.
ProxySetting proxyShown(std::string_view proxy, const std::string& variable) {
  ProxySetting setting{"", variable};
  const base::UrlText parts = base::splitUrl(proxy);
  // libcurl ends the user information at the first "@" and the authority
  // at the first "/", "?" or "#": a second "@", or an "@" after the
  // authority, is a password that holds one of them as it is.
  const size_t ats = static_cast<size_t>(std::count(proxy.begin(), proxy.end(), '@'));
  setting.withCredentials = ats > 0;
  setting.misread = ats > 1 || (ats == 1 && parts.userInfo.empty());
  setting.unparsable = !setting.misread && !parseUrl(std::string(proxy));
  // Shown as meant, never with a part of the password in it.
  const base::UrlText meant =
      base::splitUrl(setting.withCredentials ? proxy.substr(proxy.rfind('@') + 1) : proxy);
  setting.shown = std::string(parts.scheme) +
                  std::string(setting.withCredentials ? meant.hostPort : parts.hostPort);
  return setting;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `address` lies in `range` ("10.0.0.0/8", "::1", ...).
bool inRange(int family, const std::string& address, std::string range) {
  unsigned long bits = family == AF_INET ? 32 : 128;
  if (const size_t slash = range.find('/'); slash != std::string::npos) {
    bits = std::strtoul(range.c_str() + slash + 1, nullptr, 10);
    range.resize(slash);
  }
  std::array<unsigned char, 16> have{};
  std::array<unsigned char, 16> want{};
  if (inet_pton(family, address.c_str(), have.data()) != 1 ||
      inet_pton(family, range.c_str(), want.data()) != 1)
    return false;
  const unsigned long total = family == AF_INET ? 32 : 128;
  if (bits == 0 || bits > total) bits = total;
  for (unsigned long bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((have[bit / 8] & mask) != (want[bit / 8] & mask)) return false;
  }
  return true;
}

long defaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

// Whether `url` names a scheme this installer fetches, with a port that
// can be (so a refusal of it came from what answered).
bool fetchableScheme(const std::string& url) {
  ParsedUrl parsed = parseUrl(url);
  if (!parsed) return false;
  std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.find("://") != std::string::npos;
}

}  // namespace

bool exemptFromProxy(const std::string& host, const std::string& noProxy) {
  if (host.empty() || noProxy.empty()) return false;
  if (noProxy == "*") return true;
  std::string name = host;
  int family = 0;
  unsigned char probe[16];
  if (name.front() == '[') {
    const size_t end = name.find(']');
    if (end == std::string::npos) return false;
    name = name.substr(1, end - 1);
    family = AF_INET6;
  } else if (inet_pton(AF_INET, name.c_str(), probe) == 1) {
    family = AF_INET;
  } else if (name.back() == '.') {
    name.pop_back();
  }
  size_t at = 0;
  while (at < noProxy.size()) {
    const size_t end = noProxy.find_first_of(", \t", at);
    std::string token = noProxy.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? noProxy.size() : end + 1;
    if (token.empty()) continue;
    if (family != 0) {
      if (inRange(family, name, token)) return true;
      continue;
    }
    if (token.back() == '.') token.pop_back();
    if (!token.empty() && token.front() == '.') token.erase(0, 1);
    if (token.empty()) continue;
    if (equalIgnoringCase(token, name)) return true;
    if (token.size() < name.size() && name[name.size() - token.size() - 1] == '.' &&
        equalIgnoringCase(token, std::string_view(name).substr(name.size() - token.size())))
      return true;
  }
  return false;
}

ProxySetting proxyFor(const std::string& url) {
  ParsedUrl parsed = parseUrl(url);
  if (!parsed) return {};
  std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  const std::string host = urlPart(parsed.get(), CURLUPART_HOST);
  const char* noProxy = getenv("no_proxy");
  if (noProxy == nullptr) noProxy = getenv("NO_PROXY");
  if (noProxy != nullptr && exemptFromProxy(host, noProxy)) return {};
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower = scheme + "_proxy";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // As in libcurl: never HTTP_PROXY, which a CGI program's caller can set.
  std::vector<std::string> names = {lower};
  if (lower != "http_proxy") names.push_back(upper);
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const std::string& name : names) {
    const char* value = getenv(name.c_str());
    if (value == nullptr) continue;
    // Set but empty: no proxy, as libcurl takes it.
    if (*value == '\0') return {};
    return proxyShown(value, name);
  }
  return {};
}

std::string trustStoreInWords() {
  const TrustStore store = findTrustStore();
  if (store.bundleFile.empty() && store.certificateDirectory.empty())
    return "none: no CA bundle was found";
  if (store.certificateDirectory.empty()) return "the file " + store.bundleFile;
  if (store.bundleFile.empty()) return "the directory " + store.certificateDirectory;
  return "the file " + store.bundleFile + " and the directory " + store.certificateDirectory;
}

FailureFacts gatherFailureFacts(CURL* handle) {
  FailureFacts facts;
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr)
    facts.url = effective;
  if (ParsedUrl parsed = parseUrl(facts.url)) {
    std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    facts.hostName = facts.host = urlPart(parsed.get(), CURLUPART_HOST);
    const std::string port = urlPart(parsed.get(), CURLUPART_PORT);
    if (!port.empty() && std::strtol(port.c_str(), nullptr, 10) != defaultPort(scheme))
      facts.host += ":" + port;
  }
  facts.proxy = proxyFor(facts.url);
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &facts.connectStatus);
  long offered = 0;
  if (curl_easy_getinfo(handle, CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK)
    facts.proxyAuthOffered = static_cast<unsigned long>(offered);
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &facts.verifyResult);
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &facts.osError);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &facts.responseStatus);
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &facts.redirects);
  curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &facts.receivedBytes);
  facts.stallSeconds = stallSeconds();
  facts.trustStore = trustStoreInWords();
  facts.bundleVariable = bundleVariable();
  return facts;
}

std::string reasonPhrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string causeLine(CURLcode code, long status, const FailureFacts& facts,
                      const std::string& subject) {
  const ProxySetting& proxy = facts.proxy;
  const bool proxied = !proxy.shown.empty();
  // The proxy's own answer, not the download server's: it wants to know
  // who asks, for a plain request or for a tunnel alike. Some proxies
  // (tinyproxy) answer a wrong password with 401 instead of 407. Through a
  // tunnel a 401 can only be the proxy's; to a plain http request it is
  // taken as the proxy's when the variable gives a password, since a
  // download server is sent none.
  const bool tunnelUnauthorized = code == CURLE_RECV_ERROR && (facts.connectStatus == 407 ||
                                                               facts.connectStatus == 401);
  const bool plainRequest = facts.url.rfind("http://", 0) == 0;
  const bool proxyUnauthorized =
      code == CURLE_OK &&
      (status == 407 || (status == 401 && plainRequest && proxy.withCredentials));
  if (proxied && (proxyUnauthorized || tunnelUnauthorized)) {
    const long answer = tunnelUnauthorized ? facts.connectStatus : status;
    // Credentials given, and asked for in a way this program cannot
    // offer them (Negotiate): no password would help.
    if (proxy.withCredentials && facts.proxyAuthOffered != 0 &&
        (facts.proxyAuthOffered & kOfferedAuthentication) == 0)
      return base::proxyAuthenticationUnsupportedMessage(proxy.shown, proxy.variable,
                                                         answer, reasonPhrase(answer));
    return base::proxyAuthenticationMessage(proxy.shown, proxy.variable, answer,
                                            reasonPhrase(answer), proxy.withCredentials);
  }
  if (code == CURLE_OK && status == 404) return base::notFoundMessage(subject, facts.url);
  if (code == CURLE_OK && status >= 400)
    return base::httpStatusMessage(facts.url, status, reasonPhrase(status));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::nameNotResolvedMessage(facts.hostName);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return base::proxyNotResolvedMessage(proxy.shown, proxy.variable);
    case CURLE_COULDNT_CONNECT: {
      // Through a proxy, the only connection made is the proxy's.
      const bool refused = facts.osError == ECONNREFUSED;
      const std::string reason =
          facts.osError != 0 ? base::errorText(static_cast<int>(facts.osError)) : "";
      if (proxied && refused) return base::proxyRefusedMessage(proxy.shown, proxy.variable);
      if (refused) return base::connectionRefusedMessage(facts.host);
      if (reason.empty()) return "";
      if (proxied) return base::proxyNotConnectedMessage(proxy.shown, proxy.variable, reason);
      return base::notConnectedMessage(facts.host, reason);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (facts.receivedBytes > 0) return base::tooSlowMessage(facts.host, facts.stallSeconds);
      return base::noAnswerMessage(facts.host, proxied ? proxy.shown : "", facts.stallSeconds);
    case CURLE_RECV_ERROR:
      if (proxied && facts.connectStatus >= 300)
        return base::tunnelRefusedMessage(proxy.shown, proxy.variable, facts.host,
                                          facts.connectStatus, reasonPhrase(facts.connectStatus));
      // Cut once the answer had begun: the retry and the library's text say it.
      if (facts.responseStatus != 0 || facts.receivedBytes > 0) return "";
      return base::closedWithoutAnswerMessage(facts.host, proxied ? proxy.shown : "");
    case CURLE_GOT_NOTHING:
      return base::closedWithoutAnswerMessage(facts.host, proxied ? proxy.shown : "");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (facts.redirects > 0)
        return base::redirectRefusedMessage(facts.redirectTarget.empty() ? facts.url
                                                                         : facts.redirectTarget);
      // The URL had the scheme it needed: what answered was no HTTP server.
      if (code == CURLE_UNSUPPORTED_PROTOCOL && fetchableScheme(facts.url))
        return base::notHttpAnswerMessage(facts.host, proxied ? proxy.shown : "");
      return base::unusableUrlMessage(subject, facts.url,
                                      getenv("VX_INTERNAL_INSTALL_AGENT_URL") != nullptr);
    case CURLE_WEIRD_SERVER_REPLY:
      return base::notHttpAnswerMessage(facts.host, proxied ? proxy.shown : "");
    case CURLE_TOO_MANY_REDIRECTS:
      return base::endlessRedirectsMessage(facts.url, facts.redirects);
    case CURLE_OUT_OF_MEMORY:
      // The library's text for a header line longer than it takes.
      if (facts.responseStatus != 0 && facts.receivedBytes == 0)
        return base::headersTooLongMessage(facts.host);
      return "";
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (facts.verifyResult) {
        // The chain was trusted and the library's own name check failed:
        // it leaves the "not verified yet" value it starts the handshake with.
        case 0:
        case 1:
        case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
        case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
          return base::hostNameMismatchMessage(facts.host);
        case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
        case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
          return base::certificateExpiredMessage(facts.host);
        default:
          return base::untrustedCertificateMessage(facts.host, facts.trustStore,
                                                   facts.bundleVariable);
      }
    case CURLE_SSL_CONNECT_ERROR:
      return base::handshakeFailedMessage(facts.host);
    case CURLE_SSL_CACERT_BADFILE:
      return base::unreadableTrustStoreMessage(facts.trustStore, facts.bundleVariable);
    default:
      return "";
  }
}

}  // namespace download
