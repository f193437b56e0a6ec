#include "download/request_headers.h"

#include <string_view>

namespace download {
namespace {

// An entity tag as HTTP spells it: an optional "W/", then visible
// characters between double quotes. A tag is the server's text; one with a
// control character in it would end the line early and add lines of the
// server's choosing to a request that a proxy passes on.
bool isEntityTag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == '"' || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> requestHeaderLines(const RequestConditions& conditions) {
  // Pragma for the HTTP/1.0 caches that know no Cache-Control.
  std::vector<std::string> lines = {"Cache-Control: no-cache", "Pragma: no-cache"};
  // A condition that cannot be sent is left out: the answer is then the
  // whole archive, which is never wrong.
  if (isEntityTag(conditions.ifNoneMatch))
    lines.push_back("If-None-Match: " + conditions.ifNoneMatch);
  if (isEntityTag(conditions.ifRange)) lines.push_back("If-Range: " + conditions.ifRange);
  return lines;
}

RequestHeaders::~RequestHeaders() { curl_slist_free_all(list_); }

CURLcode RequestHeaders::apply(CURL* handle, const RequestConditions& conditions) {
  curl_slist* list = nullptr;
  for (const std::string& line : requestHeaderLines(conditions)) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return CURLE_OUT_OF_MEMORY;
    }
    list = longer;
  }
  const CURLcode result = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  if (result != CURLE_OK) {
    curl_slist_free_all(list);
    return result;
  }
  // Only now: the handle used the old list until this moment.
  curl_slist_free_all(list_);
  list_ = list;
  return CURLE_OK;
}

}  // namespace download
