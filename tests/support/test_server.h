// Starts the real test servers from tests/servers (a scripted Python server
// for faults, Debian's nginx for ordinary serving) on 127.0.0.1 and tells
// tests where they listen and how many requests they saw.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh private (0700) directory under /tmp, removed with its contents on
// destruction.
class TemporaryTestDirectory {
 public:
  explicit TemporaryTestDirectory(std::string_view prefix = "vx-test");
  ~TemporaryTestDirectory();
  TemporaryTestDirectory(TemporaryTestDirectory&& other) noexcept;
  TemporaryTestDirectory& operator=(TemporaryTestDirectory&& other) noexcept;
  TemporaryTestDirectory(const TemporaryTestDirectory&) = delete;
  TemporaryTestDirectory& operator=(const TemporaryTestDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers that throw std::runtime_error on failure.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);
// The permission bits (07777) of `path` itself, never of what a link leads
// to; throws when it cannot be read.
unsigned permissionsOf(const std::filesystem::path& path);

// A throwaway CA and a server certificate it signed for IP 127.0.0.1 and DNS
// localhost, made by tests/servers/make_test_ca.py in a private directory
// that lives as long as this object.
class TestCa {
 public:
  TestCa();

  const std::filesystem::path& caFile() const { return caFile_; }
  const std::filesystem::path& serverCert() const { return serverCert_; }
  const std::filesystem::path& serverKey() const { return serverKey_; }

 private:
  TemporaryTestDirectory directory_;
  std::filesystem::path caFile_;
  std::filesystem::path serverCert_;
  std::filesystem::path serverKey_;
};

// One running server script. Construction returns once the server accepts
// connections (or throws std::runtime_error); destruction stops it (SIGTERM,
// then SIGKILL after a bound) and removes its private directory.
class ServerProcess {
 public:
  // Scripted server with a JSON behaviour object (see
  // tests/servers/scripted_server.py); HTTPS with tls's server certificate.
  static ServerProcess scripted(const std::string& jsonConfig = "{}",
                                const TestCa* tls = nullptr);
  // nginx serving rootDir; http2 requires tls.
  static ServerProcess nginx(const std::filesystem::path& rootDir,
                             const TestCa* tls = nullptr, bool http2 = false);

  // Runs tests/servers/<script> with arguments, adding --access-log.
  ServerProcess(const std::string& script, std::vector<std::string> arguments,
                bool tls);
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // path starts with '/': url("/agent.zip") -> "http://127.0.0.1:<port>/agent.zip".
  std::string url(std::string_view path = "/") const;

  // Requests the server logged for method ("HEAD", "GET", ...).
  int requestCount(std::string_view method) const;
  // Access log lines "METHOD PATH STATUS", oldest first.
  std::vector<std::string> accessLog() const;
  const std::filesystem::path& accessLogPath() const { return accessLog_; }

  // Scripted server only: merges a JSON object into its live behaviour.
  void setConfig(const std::string& jsonObject) const;
  // Scripted server only: the JSON list of the requests it answered, each
  // {"method", "path", "range", "if_range"}.
  std::string requestRecords() const;

 private:
  std::string control(const std::string& target) const;
  void stop() noexcept;

  TemporaryTestDirectory directory_;
  std::filesystem::path accessLog_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace testsupport
