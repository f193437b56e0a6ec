// Shared ground for the download tests that talk to real servers: a private
// work directory for the archive, and proxy and CA variables pinned so the
// machine's settings cannot leak into a result.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "download/agent_download.h"
#include "tests/support/message_capture.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_server.h"

namespace download {

// The line a failed transfer reports; the texts come from the product,
// whose own test pins them.
inline std::string transferFailedMessage(CURLcode code) {
  return base::downloadFailedMessage(curl_easy_strerror(code));
}

// What libcurl itself makes of `url` with a bare handle; for URLs that fail
// before any traffic (an empty one), so the test does not guess the code.
inline CURLcode bareTransferResult(const std::string& url) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CURLE_FAILED_INIT;
  CURLcode result = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (result == CURLE_OK) result = curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  if (result == CURLE_OK) result = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return result;
}

// A JSON string literal for the scripted server's configuration.
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

inline std::string jsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += jsonString(items[i]);
  }
  return out + "]";
}

// Bytes that a text-mode or header-parsing slip would damage: NULs, CR LF,
// high bytes, and more than one buffer's worth.
inline std::string binaryArchiveBytes(size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  if (size >= 4) bytes.replace(0, 4, "\r\n\0\n", 4);
  return bytes;
}

// One request the scripted server answered: "method", "path" and the
// headers it records (see tests/servers/scripted_server.py), "-" for a
// header that was not sent.
using RequestRecord = std::map<std::string, std::string>;

// The server's records, oldest first. They are flat JSON objects of
// strings and nulls, which is all this reads.
inline std::vector<RequestRecord> requestRecords(const testsupport::ServerProcess& server) {
  const std::string text = server.requestRecords();
  std::vector<RequestRecord> records;
  size_t at = 0;
  const auto string = [&text, &at]() {
    std::string value;
    for (++at; at < text.size() && text[at] != '"'; ++at)
      value += text[at] == '\\' ? text[++at] : text[at];
    ++at;
    return value;
  };
  while ((at = text.find_first_of("{]", at)) != std::string::npos && text[at] == '{') {
    RequestRecord record;
    while ((at = text.find_first_of("\"}", at)) != std::string::npos && text[at] == '"') {
      const std::string key = string();
      at = text.find_first_not_of(": ", at);
      if (text.compare(at, 4, "null") == 0) {
        record[key] = "-";
        at += 4;
      } else {
        record[key] = string();
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

struct RequestCounts {
  int head = 0;
  int get = 0;
};

inline RequestCounts requestCounts(const testsupport::ServerProcess& server) {
  return {server.requestCount("HEAD"), server.requestCount("GET")};
}

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy",
          "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
          "no_proxy", "VX_DOWNLOAD_STALL_TIMEOUT",
          "VX_INTERNAL_INSTALL_AGENT_URL"}) {
      environment_.unset(name);
    }
    environment_.set("NO_PROXY", "127.0.0.1");
    // One attempt per request, unless a test is about retrying.
    environment_.set("VX_DOWNLOAD_RETRIES", "0");
    archive_ = (work_ / "InstallAgent.zip").string();
    testsupport::takeCapturedMessages();
  }

  void TearDown() override { testsupport::takeCapturedMessages(); }

  // The probe and then the download, as a run that finds its agent stale
  // does them; what a failure says joins the messages, after those sent as
  // they happened.
  // `hints`: what the cache would know.
  bool download(const std::string& url, const std::string& archivePath = "",
                const ProbeHints& hints = {}) {
    probe_ = {};
    received_ = {};
    AgentDownload transfer(testsupport::captureMessage);
    base::Status status = transfer.start(url, archivePath.empty() ? archive_ : archivePath);
    if (status.ok()) status = transfer.probe(hints, &probe_);
    if (status.ok()) status = transfer.fetch(&received_);
    for (const std::string& line : status.lines()) testsupport::captureMessage(line, true);
    return status.ok();
  }

  std::vector<std::string> messages() {
    return testsupport::takeCapturedMessages();
  }

  std::optional<std::string> archiveContent() const {
    if (!std::filesystem::exists(archive_)) return std::nullopt;
    return testsupport::readFile(archive_);
  }

  testsupport::ScopedEnvironment environment_;
  testsupport::TemporaryTestDirectory work_{"vx-dl-work"};
  std::string archive_;
  Probe probe_;
  Received received_;
};

// One throwaway CA for the whole binary: making it is the slow part of a
// TLS test.
inline const testsupport::TestCa& sharedTestCa() {
  static const testsupport::TestCa ca;
  return ca;
}

}  // namespace download
