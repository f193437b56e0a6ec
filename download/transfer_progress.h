// What the program does while a transfer runs: notice an interruption and
// abort, and, for the download on a terminal, show how far it has come.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace download {

class TransferProgress {
 public:
  // `display`: draw the progress line on `stream` (standard error when it
  // is a terminal).
  explicit TransferProgress(bool display, FILE* stream = stderr);

  // Installs the callback on the handle.
  CURLcode attach(CURL* handle);

  // Ends the progress line if one was drawn.
  void finish();

  // libcurl transfer-info callback; `userdata` is the TransferProgress.
  static int onTransferInfo(void* userdata, curl_off_t totalBytes,
                            curl_off_t receivedBytes, curl_off_t, curl_off_t);

 private:
  void draw(curl_off_t totalBytes, curl_off_t receivedBytes);

  bool display_;
  FILE* stream_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
  curl_off_t lastTotal_ = 0;
  curl_off_t lastReceived_ = 0;
};

// "3.2 MiB of 10.0 MiB (32%), 1.5 MiB/s", or without the total when it is
// unknown.
std::string progressLine(curl_off_t totalBytes, curl_off_t receivedBytes,
                         double seconds);
std::string byteCount(double bytes);

}  // namespace download
