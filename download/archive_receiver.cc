#include "download/archive_receiver.h"

#include <errno.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/messages.h"
#include "env/free_space.h"

namespace download {

ArchiveReceiver::ArchiveReceiver(FILE* file, const std::string& directory,
                                 const ResponseHeaders& headers, RequestHeaders& requests,
                                 std::string cachedValidateString)
    : file_(file),
      directory_(directory),
      headers_(headers),
      requests_(requests),
      cachedValidateString_(std::move(cachedValidateString)) {}

int64_t ArchiveReceiver::freeBytes() const {
  const std::optional<double> free = env::freeBytesOf(fileno(file_));
  return free ? static_cast<int64_t>(*free) : -1;
}

void ArchiveReceiver::noRoom(int64_t neededBytes, int64_t freeBytes) {
  noRoom_ = base::noRoomMessage(directory_, static_cast<double>(neededBytes),
                                static_cast<double>(freeBytes < 0 ? 0 : freeBytes),
                                base::kMoreRoomInTmpdirAdvice);
}

bool ArchiveReceiver::prepare(CURL* handle, RequestOutcome* failure) {
  handle_ = handle;
  begun_ = discarding_ = rangeRefused_ = startedOver_ = sameAsCached_ = false;
  noRoom_.clear();
  askedFrom_ = resumeOffset();
  const std::string range = askedFrom_ > 0 ? std::to_string(askedFrom_) + "-" : "";
  CURLcode result =
      curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  if (result == CURLE_OK)
    result = requests_.apply(handle, {entityTag(cachedValidateString_),
                                      askedFrom_ > 0 ? resumeTag_ : ""});
  if (result != CURLE_OK) *failure = RequestOutcome::of(result);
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
    // The rest follows what the file holds.
  } else if (status < 200 || status >= 300) {
    // An error page is no part of the archive; what the file holds stays
    // for a later attempt to resume.
    discarding_ = true;
    return true;
  } else {
    // The agent already held, from a server that ignores If-None-Match:
    // its body is not needed.
    if (!cachedValidateString_.empty() &&
        headers_.etag.validateString() == cachedValidateString_) {
      sameAsCached_ = true;
      return false;
    }
    // The whole archive: whatever an earlier attempt left goes.
    if (!discardReceived()) return false;
    const std::string tag = entityTag(headers_.etag.validateString());
    resumeTag_ = isStrongEntityTag(tag) ? tag : "";
  }
  // What does not fit is not downloaded at all: a full file system fails
  // whatever needs it next, and the network is not to blame.
  freeAtStart_ = freeBytes();
  curl_off_t announced = -1;
  curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && freeAtStart_ >= 0 && announced + kReserveBytes > freeAtStart_) {
    // The reserve is part of what it takes, or the line could read
    // "4.0 MiB needed, 5.0 MiB free".
    noRoom(announced + kReserveBytes, freeAtStart_);
    return false;
  }
  announced_ = announced;
  roomLeft_ = freeAtStart_ < 0 ? -1 : freeAtStart_ - kReserveBytes;
  sinceMeasured_ = 0;
  return true;
}

bool ArchiveReceiver::keepsReserve(size_t length) {
  // What the file system held free is measured again whenever the room
  // measured last would not take this piece, and every so often besides:
  // other programs write there too.
  const auto wanted = static_cast<int64_t>(length);
  if (roomLeft_ >= 0 && roomLeft_ >= wanted && sinceMeasured_ < kMeasureEveryBytes) {
    roomLeft_ -= wanted;
    sinceMeasured_ += wanted;
    return true;
  }
  (void)std::fflush(file_);  // a failed flush shows in the writes that follow
  const int64_t now = freeBytes();
  if (now < 0) return true;  // unknown: the write itself tells
  sinceMeasured_ = wanted;
  roomLeft_ = now - kReserveBytes - wanted;
  if (roomLeft_ >= 0) return true;
  noRoom(announced_ >= 0 ? announced_ + kReserveBytes : 0, now);
  return false;
}

size_t ArchiveReceiver::write(char* data, size_t size, size_t count, void* userdata) {
  auto* receiver = static_cast<ArchiveReceiver*>(userdata);
  const size_t length = size * count;
  if (!receiver->begun_ && !receiver->begin()) return 0;  // ends the transfer
  if (receiver->discarding_) return length;
  // A body without a length, or longer than it said, stops before the file
  // system's reserve, which the run needs afterwards.
  if (!receiver->keepsReserve(length)) return 0;
  const size_t written = std::fwrite(data, 1, length, receiver->file_);
  receiver->received_ += static_cast<int64_t>(written);
  // The file system filled after all (another writer, or a quota).
  if (written < length && base::isNoRoomError(errno))
    receiver->noRoom(0, receiver->freeBytes());
  return written;
}

void ArchiveReceiver::judge(RequestOutcome* outcome) {
  if (outcome->succeeded() && !begun_ && !begin()) outcome->code = CURLE_WRITE_ERROR;
  if (sameAsCached_) {
    *outcome = RequestOutcome::of(CURLE_OK);
    return;
  }
  if (rangeRefused_ || startedOver_) outcome->code = CURLE_RANGE_ERROR;
  if (!noRoom_.empty()) {
    outcome->code = CURLE_WRITE_ERROR;
    outcome->localFailure = noRoom_;
  }
}

bool ArchiveReceiver::unchanged(const RequestOutcome& outcome) const {
  if (cachedValidateString_.empty() || !outcome.succeeded()) return false;
  return sameAsCached_ || outcome.status == 304;
}

}  // namespace download
