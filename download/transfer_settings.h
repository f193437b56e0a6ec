// The transfer options beyond URL and body handling, grouped by concern.
// Each returns the first libcurl error, CURLE_OK when all took.
#pragma once

#include <curl/curl.h>

#include <string>

namespace download {

inline constexpr long kMaximumRedirects = 20;
inline constexpr long kDefaultStallSeconds = 60;

// Redirects are followed, but an https URL never leaves https (the agent
// it fetches is run) and nothing leaves http(s); at most 20 hops.
CURLcode applyRedirectPolicy(CURL* handle, const std::string& url);

// CA bundle and directory from the environment as the curl tool reads
// them; verification itself is never turned off.
CURLcode applyTrustSettings(CURL* handle);

// Abort a transfer that gets less than 1 byte per second for the stall
// time (VX_DOWNLOAD_STALL_TIMEOUT seconds, else 60).
CURLcode applyStallLimit(CURL* handle);
long stallSeconds();

// The lower-case scheme of a URL, empty when it names none.
std::string urlScheme(const std::string& url);

}  // namespace download
