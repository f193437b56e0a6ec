// Shared ground for the download tests that talk to real servers: a private
// HOME with the cache levels made as the launcher makes them, the cache lock
// open, and proxy and CA variables pinned so the machine's settings cannot
// leak into a result.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "download/conditional_download.h"
#include "cache/agent_cache.h"
#include "cache/cache_directory.h"
#include "env/directories.h"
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
    environment_.set("HOME", home_.path().string());
    cache_ = cache::cacheDirectory();
    ASSERT_EQ(cache_, home_.path().string() +
                          "/.vexora/app_installer_cache/Q7734c/hostx64/");
    ASSERT_TRUE(agentCache_.open(testsupport::captureMessage));
    archive_ = (work_ / "InstallAgent.zip").string();
    testsupport::takeCapturedMessages();
  }

  void TearDown() override { testsupport::takeCapturedMessages(); }

  // The download, and what the caller does after one: the cache installs
  // the new agent, here one that is nothing but its entry script.
  bool download(const std::string& url) {
    const DownloadResult result =
        downloadIfChanged(url, archive_, keyId_, agentCache_, testsupport::captureMessage);
    if (result.outcome != DownloadResult::Outcome::kDownloaded)
      return result.outcome == DownloadResult::Outcome::kAgentCurrent;
    const auto unpack = [](const std::string& destination) {
      testsupport::writeFile(destination + "/install", "#!/bin/sh\n");
      return true;
    };
    return agentCache_.install(unpack, result.record, testsupport::captureMessage);
  }

  std::vector<std::string> messages() {
    return testsupport::takeCapturedMessages();
  }

  std::string agentDirectory() const { return cache_ + "installagent"; }
  std::string validateStringPath() const { return cache_ + ".validatestring"; }

  // What unpacking leaves behind: the entry script and, to see the
  // directory go, one more file.
  void installAgent() {
    ASSERT_EQ(env::makeDirectories(agentDirectory(), 0700), 0);
    testsupport::writeFile(agentDirectory() + "/install", "#!/bin/sh\n");
    testsupport::writeFile(agentDirectory() + "/marker", "old agent");
  }
  bool agentMarkerPresent() const {
    return std::filesystem::exists(agentDirectory() + "/marker");
  }

  std::optional<std::string> storedValidateString() const {
    if (!std::filesystem::exists(validateStringPath())) return std::nullopt;
    return testsupport::readFile(validateStringPath());
  }
  void setStoredValidateString(const std::optional<std::string>& content) {
    std::filesystem::remove(validateStringPath());
    if (content) testsupport::writeFile(validateStringPath(), *content);
  }

  std::optional<std::string> archiveContent() const {
    if (!std::filesystem::exists(archive_)) return std::nullopt;
    return testsupport::readFile(archive_);
  }

  // Back to a cache without agent or validate string, for the next row of
  // a table that shares one server.
  void resetCache() {
    env::removeTree(agentDirectory());
    std::filesystem::remove(validateStringPath());
    std::filesystem::remove(archive_);
    ASSERT_EQ(env::makeDirectories(agentDirectory(), 0700), 0);
  }

  testsupport::ScopedEnvironment environment_;
  testsupport::TemporaryTestDirectory home_{"vx-dl-home"};
  testsupport::TemporaryTestDirectory work_{"vx-dl-work"};
  std::string cache_;
  std::string archive_;
  std::string keyId_;
  cache::AgentCache agentCache_;
};

// One throwaway CA for the whole binary: making it is the slow part of a
// TLS test.
inline const testsupport::TestCa& sharedTestCa() {
  static const testsupport::TestCa ca;
  return ca;
}

}  // namespace download
