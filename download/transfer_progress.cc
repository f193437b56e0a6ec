#include "download/transfer_progress.h"

#include <sys/ioctl.h>

#include <cstdio>

#include "base/messages.h"
#include "download/transfer_settings.h"
#include "env/interruption.h"

namespace download {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

namespace {

struct LineParts {
  std::string amount;   // "3.2 MiB of 10.0 MiB (32%)"
  std::string rate;     // ", 1.5 MiB/s"
  std::string attempt;  // " (attempt 2 of 4)", or empty
};

LineParts lineParts(curl_off_t totalBytes, curl_off_t receivedBytes, double seconds,
                    curl_off_t resumedFrom, int attempt, int attempts) {
  LineParts parts;
  const curl_off_t have = resumedFrom + receivedBytes;
  parts.amount = base::byteCount(static_cast<double>(have));
  if (totalBytes > 0) {
    const curl_off_t whole = resumedFrom + totalBytes;
    parts.amount += " of " + base::byteCount(static_cast<double>(whole));
    parts.amount += " (" + std::to_string(have * 100 / whole) + "%)";
  }
  double rate = seconds > 0 ? static_cast<double>(receivedBytes) / seconds : 0;
  parts.rate = ", " + base::byteCount(rate) + "/s";
  if (attempt > 1)
    parts.attempt = " (attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + ")";
  return parts;
}

const std::string kLongLead = "Downloading the install agent: ";
const std::string kShortLead = "Install agent: ";

}  // namespace

std::string progressLine(curl_off_t totalBytes, curl_off_t receivedBytes, double seconds,
                         curl_off_t resumedFrom, int attempt, int attempts) {
  const LineParts parts =
      lineParts(totalBytes, receivedBytes, seconds, resumedFrom, attempt, attempts);
  return kLongLead + parts.amount + parts.rate + parts.attempt;
}

std::string progressLineFor(size_t columns, curl_off_t totalBytes, curl_off_t receivedBytes,
                            double seconds, curl_off_t resumedFrom, int attempt, int attempts) {
  const LineParts parts =
      lineParts(totalBytes, receivedBytes, seconds, resumedFrom, attempt, attempts);
  std::string full = kLongLead + parts.amount + parts.rate + parts.attempt;
  if (columns == 0) return full;
  // The last column stays free: a line that fills it makes some terminals
  // wrap before the carriage return that redraws it.
  const size_t room = columns - 1;
  // Shorter and shorter forms, the amount last of all.
  for (const std::string& form :
       {full, kShortLead + parts.amount + parts.rate + parts.attempt,
        kShortLead + parts.amount + parts.rate, kShortLead + parts.amount, parts.amount}) {
    if (form.size() <= room) return form;
  }
  return parts.amount.substr(0, room);
}

size_t terminalColumns(FILE* stream) {
  struct winsize size {};
  const int fd = fileno(stream);
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string TransferProgress::line(double seconds) const {
  // Read at every draw: the user may resize the window while it runs.
  return progressLineFor(columns_(stream_), lastTotal_, lastReceived_, seconds, resumedFrom_,
                         attempt_, attempts_);
}

std::chrono::seconds TransferProgress::defaultStallLimit() {
  return std::chrono::seconds(stallSeconds());
}

TransferProgress::TransferProgress(bool display, FILE* stream, std::chrono::seconds stallLimit,
                                   ColumnsReader columns)
    : display_(display), stream_(stream), columns_(columns),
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
  // Cleared, not left standing: the lines that follow start on a clean
  // line, and a finished download needs no record on the screen.
  (void)std::fputs("\r\033[K", stream_);
  (void)std::fflush(stream_);
  drawn_ = false;
}

}  // namespace download
