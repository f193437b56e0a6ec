#include "download/request_headers.h"

#include "download/response_headers.h"

namespace download {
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
