#include "download/archive_receiver.h"

#include <unistd.h>

namespace download {

ArchiveReceiver::ArchiveReceiver(FILE* file, const ResponseHeaders& headers)
    : file_(file), headers_(headers) {}

ArchiveReceiver::~ArchiveReceiver() { curl_slist_free_all(ifRange_); }

bool ArchiveReceiver::prepare(CURL* handle, RequestOutcome* failure) {
  handle_ = handle;
  begun_ = discarding_ = rangeRefused_ = startedOver_ = false;
  curl_slist_free_all(ifRange_);
  ifRange_ = nullptr;
  askedFrom_ = resumeOffset();
  CURLcode result = CURLE_OK;
  if (askedFrom_ > 0) {
    ifRange_ = curl_slist_append(nullptr, ("If-Range: " + resumeTag_).c_str());
    if (ifRange_ == nullptr) result = CURLE_OUT_OF_MEMORY;
    if (result == CURLE_OK)
      result = curl_easy_setopt(handle, CURLOPT_RANGE,
                                (std::to_string(askedFrom_) + "-").c_str());
  } else {
    result = curl_easy_setopt(handle, CURLOPT_RANGE, nullptr);
  }
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, ifRange_);
  if (result != CURLE_OK) *failure = {result, 0};
  return result == CURLE_OK;
}

bool ArchiveReceiver::discardReceived() {
  received_ = 0;
  resumeTag_.clear();
  return std::fflush(file_) == 0 && ftruncate(fileno(file_), 0) == 0 &&
         std::fseek(file_, 0, SEEK_SET) == 0;
}

bool ArchiveReceiver::begin() {
  begun_ = true;
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  if (status == 206) {
    if (askedFrom_ == 0 || contentRangeStart(headers_.contentRange) != askedFrom_) {
      rangeRefused_ = true;
      return false;
    }
    // If-Range named the tag of the bytes we hold; a 206 under another tag
    // is part of another file, which a server heeding If-Range sends whole.
    // None of it is kept, and the next request asks for the whole file.
    if (entityTag(headers_.etag.validateString()) != resumeTag_) {
      startedOver_ = true;
      discardReceived();
      return false;
    }
    return true;  // the rest follows what the file holds
  }
  if (status < 200 || status >= 300) {
    // An error page is no part of the archive; what the file holds stays
    // for a later attempt to resume.
    discarding_ = true;
    return true;
  }
  // The whole archive: whatever an earlier attempt left goes.
  if (!discardReceived()) return false;
  const std::string tag = entityTag(headers_.etag.validateString());
  resumeTag_ = isStrongEntityTag(tag) ? tag : "";
  return true;
}

size_t ArchiveReceiver::write(char* data, size_t size, size_t count, void* userdata) {
  auto* receiver = static_cast<ArchiveReceiver*>(userdata);
  const size_t length = size * count;
  if (!receiver->begun_ && !receiver->begin()) return 0;  // ends the transfer
  if (receiver->discarding_) return length;
  const size_t written = std::fwrite(data, 1, length, receiver->file_);
  receiver->received_ += static_cast<int64_t>(written);
  return written;
}

void ArchiveReceiver::judge(RequestOutcome* outcome) {
  if (outcome->succeeded() && !begun_ && !begin()) *outcome = {CURLE_WRITE_ERROR, outcome->status};
  if (rangeRefused_ || startedOver_) *outcome = {CURLE_RANGE_ERROR, outcome->status};
}

}  // namespace download
