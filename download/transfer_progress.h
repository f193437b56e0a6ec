// What the program does while a transfer runs: notice an interruption and
// abort, give up when nothing has arrived for the stall time, and, for the
// download on a terminal, show how far it has come.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace download {

// The width of the terminal `stream` writes to; 0 when it has none.
size_t terminalColumns(FILE* stream);
using ColumnsReader = size_t (*)(FILE* stream);

class TransferProgress {
 public:
  // `display`: draw the progress line on `stream` (standard error when it
  // is a terminal), never wider than `columns` says the terminal is.
  // `stallLimit`: how long an attempt may go without a byte of body
  // arriving.
  explicit TransferProgress(bool display, FILE* stream = stderr,
                            std::chrono::seconds stallLimit = defaultStallLimit(),
                            ColumnsReader columns = terminalColumns);

  // Installs the callback on the handle, for an attempt that starts now.
  CURLcode attach(CURL* handle);

  // Whether the last attempt was ended because nothing arrived in time.
  // The library's own limits cover the same ground; this one also holds
  // in every phase the library calls back in, whatever its version does.
  bool stalled() const { return stalled_; }

  // The attempt about to run; only a later one is shown.
  void setAttempt(int number, int total) {
    attempt_ = number;
    attempts_ = total;
  }
  // The bytes an earlier attempt already received, which a resumed
  // transfer's counts start after.
  void setResumedFrom(curl_off_t bytes) { resumedFrom_ = bytes; }

  // Clears the progress line if one was drawn.
  void finish();

  // libcurl transfer-info callback; `userdata` is the TransferProgress.
  static int onTransferInfo(void* userdata, curl_off_t totalBytes,
                            curl_off_t receivedBytes, curl_off_t, curl_off_t);

 private:
  void draw(curl_off_t totalBytes, curl_off_t receivedBytes);

  bool display_;
  FILE* stream_;
  ColumnsReader columns_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
  curl_off_t lastTotal_ = 0;
  curl_off_t lastReceived_ = 0;
  int attempt_ = 1;
  int attempts_ = 1;
  curl_off_t resumedFrom_ = 0;
  std::chrono::seconds stallLimit_;
  std::chrono::steady_clock::time_point lastArrival_;
  curl_off_t arrived_ = 0;
  bool stalled_ = false;

  static std::chrono::seconds defaultStallLimit();

  std::string line(double seconds) const;
};

// "3.2 MiB of 10.0 MiB (32%), 1.5 MiB/s", or without the total when it is
// unknown; a resumed transfer counts from `resumedFrom` (the rate only what
// this attempt received), and an attempt after the first says which.
std::string progressLine(curl_off_t totalBytes, curl_off_t receivedBytes, double seconds,
                         curl_off_t resumedFrom = 0, int attempt = 1, int attempts = 1);

// The same in a terminal of `columns` columns (0: of unknown width): the
// longest form that leaves the last column free, losing first the long
// lead-in, then the attempt, then the rate; at worst the amount cut short.
std::string progressLineFor(size_t columns, curl_off_t totalBytes, curl_off_t receivedBytes,
                            double seconds, curl_off_t resumedFrom = 0, int attempt = 1,
                            int attempts = 1);

}  // namespace download
