/*
 * Prepares a curl easy handle for a download: the protocols allowed, the CA certificates trusted,
 * the longest stall, the user agent and the ways to authenticate. Small helpers read the URL, the
 * environment and the file system, and the apply functions turn what they find into options. The
 * helpers look afresh on every call, so a changed variable takes effect with the next handle. The
 * apply functions set different options and may run in any order; after an error the options
 * already set remain.
 */
#include "download/transfer_settings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "base/user_agent.h"

namespace download {
namespace {

// An empty variable counts as unset, as in the curl tool.
const char* environmentValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool isKind(const std::string& path, mode_t kind) {
  struct stat status {};
  // stat() follows links, so a link counts as what it leads to, and a dangling one fails like a
  // missing file.
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};

// The flags libcurl's transfer itself parses CURLOPT_URL with.
constexpr unsigned int kTransferParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// A null clears a libcurl string option, where an empty string would be taken as a path. The
// pointer borrows from `text`, which must live until the option is set.
const char* nullIfEmpty(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

const std::vector<std::string> kUsualBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/pki/tls/cacert.pem",
};

std::string urlScheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kTransferParseFlags) != CURLUE_OK)
    return "";
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &text, 0) != CURLUE_OK) return "";
  std::unique_ptr<char, TextCleanup> scheme(text);
  std::string result = scheme.get();
  // tolower() is undefined for a negative char, hence the inner cast.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

CURLcode applyProtocolPolicy(CURL* handle, const std::string& url) {
  CURLcode result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A URL that cannot be parsed has the scheme "" here and so gets the wider list, as http does.
  const char* redirects = urlScheme(url) == "https" ? "https" : "http,https";
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirects);
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
  return result;
}

std::string bundleVariable() {
  return environmentValue("CURL_CA_BUNDLE") != nullptr ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE";
}

TrustStore findTrustStore(const std::vector<std::string>& bundleFiles,
                          const std::string& certificateDirectory) {
  const char* bundle = environmentValue("CURL_CA_BUNDLE");
  if (bundle == nullptr) bundle = environmentValue("SSL_CERT_FILE");
  const char* directory = environmentValue("SSL_CERT_DIR");
  // One variable is enough to skip the usual places: SSL_CERT_DIR=/certs alone gives no bundle
  // file and the directory /certs. Values are taken as they stand, without a look at the disk.
  if (bundle != nullptr || directory != nullptr)
    return {bundle != nullptr ? bundle : "", directory != nullptr ? directory : ""};

  TrustStore found;
  for (const std::string& file : bundleFiles) {
    if (isKind(file, S_IFREG)) {
      found.bundleFile = file;
      break;
    }
  }
  if (isKind(certificateDirectory, S_IFDIR)) found.certificateDirectory = certificateDirectory;
  return found;
}

CURLcode applyTrustSettings(CURL* handle) {
  // Set even when empty: no library default of the build machine's layout
  // may stand in for what this machine has.
  const TrustStore store = findTrustStore();
  CURLcode result = curl_easy_setopt(handle, CURLOPT_CAINFO, nullIfEmpty(store.bundleFile));
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_CAPATH,
                              nullIfEmpty(store.certificateDirectory));
  return result;
}

long stallSeconds() {
  const char* text = environmentValue("VX_DOWNLOAD_STALL_TIMEOUT");
  if (text == nullptr) return kDefaultStallSeconds;
  const char* end = text + std::char_traits<char>::length(text);
  long seconds = 0;
  auto [stop, error] = std::from_chars(text, end, seconds);
  // Text left over ("5s" stops at the s), a number too large for long, and anything below 1 all
  // give the default.
  if (error != std::errc() || stop != end || seconds < 1)
    return kDefaultStallSeconds;
  return seconds;
}

CURLcode applyStallLimit(CURL* handle) {
  const long seconds = stallSeconds();
  // These two work as a pair: at the defaults, staying under 1024 bytes per second for 60 seconds
  // ends the transfer. A zero time would switch that check off, which stallSeconds() rules out by
  // returning at least 1.
  CURLcode result = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowestRate);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
  // The library's own default for the set-up is 300 s, per attempt.
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds);
  return result;
}

CURLcode applyIdentity(CURL* handle) {
  return curl_easy_setopt(handle, CURLOPT_USERAGENT, base::userAgent().c_str());
}

CURLcode applyAuthentication(CURL* handle) {
  CURLcode result = curl_easy_setopt(handle, CURLOPT_PROXYAUTH, kOfferedAuthentication);
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_HTTPAUTH, kOfferedAuthentication);
  return result;
}

}  // namespace download
