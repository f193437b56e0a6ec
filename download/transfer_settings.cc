#include "download/transfer_settings.h"

#include <stdlib.h>

#include <cctype>
#include <charconv>

namespace download {
namespace {

// An empty variable counts as unset, as in the curl tool.
const char* environmentValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string urlScheme(const std::string& url) {
  size_t end = url.find("://");
  if (end == std::string::npos) return "";
  std::string scheme = url.substr(0, end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

CURLcode applyRedirectPolicy(CURL* handle, const std::string& url) {
  const char* allowed = urlScheme(url) == "https" ? "https" : "http,https";
  CURLcode result = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaximumRedirects);
  return result;
}

CURLcode applyTrustSettings(CURL* handle) {
  const char* bundle = environmentValue("CURL_CA_BUNDLE");
  if (bundle == nullptr) bundle = environmentValue("SSL_CERT_FILE");
  CURLcode result = CURLE_OK;
  if (bundle != nullptr) result = curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  const char* directory = environmentValue("SSL_CERT_DIR");
  if (result == CURLE_OK && directory != nullptr)
    result = curl_easy_setopt(handle, CURLOPT_CAPATH, directory);
  return result;
}

long stallSeconds() {
  const char* text = environmentValue("VX_DOWNLOAD_STALL_TIMEOUT");
  if (text == nullptr) return kDefaultStallSeconds;
  const char* end = text + std::char_traits<char>::length(text);
  long seconds = 0;
  auto [stop, error] = std::from_chars(text, end, seconds);
  if (error != std::errc() || stop != end || seconds < 1)
    return kDefaultStallSeconds;
  return seconds;
}

CURLcode applyStallLimit(CURL* handle) {
  CURLcode result = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  if (result == CURLE_OK)
    result = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds());
  return result;
}

}  // namespace download
