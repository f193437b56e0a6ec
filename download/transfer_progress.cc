#include "download/transfer_progress.h"

#include "base/messages.h"

#include <cstdio>

#include "download/transfer_settings.h"
#include "env/interruption.h"

namespace download {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string progressLine(curl_off_t totalBytes, curl_off_t receivedBytes, double seconds,
                         curl_off_t resumedFrom, int attempt, int attempts) {
  const curl_off_t have = resumedFrom + receivedBytes;
  std::string line = "Downloading the install agent: " + base::byteCount(static_cast<double>(have));
  if (totalBytes > 0) {
    const curl_off_t whole = resumedFrom + totalBytes;
    line += " of " + base::byteCount(static_cast<double>(whole));
    line += " (" + std::to_string(have * 100 / whole) + "%)";
  }
  double rate = seconds > 0 ? static_cast<double>(receivedBytes) / seconds : 0;
  line += ", " + base::byteCount(rate) + "/s";
  if (attempt > 1) line += " (attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + ")";
  return line;
}

std::string TransferProgress::line(double seconds) const {
  return progressLine(lastTotal_, lastReceived_, seconds, resumedFrom_, attempt_, attempts_);
}

std::chrono::seconds TransferProgress::defaultStallLimit() {
  return std::chrono::seconds(stallSeconds());
}

TransferProgress::TransferProgress(bool display, FILE* stream, std::chrono::seconds stallLimit)
    : display_(display), stream_(stream),
      start_(std::chrono::steady_clock::now()), stallLimit_(stallLimit) {}

CURLcode TransferProgress::attach(CURL* handle) {
  CURLcode result = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                                     &TransferProgress::onTransferInfo);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  start_ = lastDraw_ = lastArrival_ = std::chrono::steady_clock::now();
  arrived_ = 0;
  stalled_ = false;
  return result;
}

int TransferProgress::onTransferInfo(void* userdata, curl_off_t totalBytes,
                                     curl_off_t receivedBytes, curl_off_t,
                                     curl_off_t) {
  if (env::interrupted()) return 1;  // ends the transfer
  auto* progress = static_cast<TransferProgress*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  if (receivedBytes != progress->arrived_) {
    progress->arrived_ = receivedBytes;
    progress->lastArrival_ = now;
  } else if (now - progress->lastArrival_ >= progress->stallLimit_) {
    progress->stalled_ = true;
    return 1;
  }
  if (progress->display_) progress->draw(totalBytes, receivedBytes);
  return 0;
}

void TransferProgress::draw(curl_off_t totalBytes, curl_off_t receivedBytes) {
  lastTotal_ = totalBytes;
  lastReceived_ = receivedBytes;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  if (!drawn_ && receivedBytes == 0) return;
  lastDraw_ = now;
  drawn_ = true;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // Clear to the end of the line: the new text may be shorter. A terminal
  // that takes no more progress lines is no reason to stop the download.
  (void)std::fprintf(stream_, "\r%s\033[K", line(seconds).c_str());
  (void)std::fflush(stream_);
}

void TransferProgress::finish() {
  if (!drawn_) return;
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start_).count();
  (void)std::fprintf(stream_, "\r%s\033[K\n", line(seconds).c_str());
  (void)std::fflush(stream_);
  drawn_ = false;
}

}  // namespace download
