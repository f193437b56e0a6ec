/*
 * Runs Python scripts as child processes for the tests: one that makes certificates and ends, and
 * servers that live until their object is stopped or destroyed. A server's constructor starts the
 * script and returns only when the child has reported its port through a pipe. After that the
 * tests reach it by its URL, by the access log it writes and by control requests sent with
 * libcurl. A ServerProcess owns its child: a pid of -1 means there is none, and the pid is cleared
 * before the child is ended, so it is never signalled twice.
 */
#include "tests/support/test_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The error text in readPortLine names these 15 s; change both together.
constexpr auto kReadyTimeout = 15s;
// nginx_server.py itself waits up to 5 s for nginx to quit.
constexpr auto kStopTimeout = 10s;
constexpr auto kHelperTimeout = 60s;

std::filesystem::path serversDirectory() {
  return std::filesystem::path(VX_SOURCE_DIR) / "tests" / "servers";
}

// To be called while errno is still that of the failed call.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns a file descriptor, with -1 for none. It can be moved but not copied, so one object closes
// it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string findOnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::stringstream entries(path ? path : "/usr/bin:/bin");
  std::string entry;
  while (std::getline(entries, entry, ':')) {
    // An empty PATH entry stands for the current directory.
    auto candidate = std::filesystem::path(entry.empty() ? "." : entry) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(program + " not found on PATH");
}

// Waits for pid until deadline; true when it was reaped.
bool reapBefore(pid_t pid, Clock::time_point deadline, int* status) {
  while (true) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    // An error other than EINTR, such as there being no such child, also ends the wait: nothing is
    // left to reap.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// SIGTERM comes first so that a script can shut down what it started itself. After 10 s SIGKILL
// follows, and the blocking wait then leaves no zombie behind.
void terminate(pid_t pid, int* status) {
  ::kill(pid, SIGTERM);
  if (reapBefore(pid, Clock::now() + kStopTimeout, status)) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts python3 with arguments, its stdout on the returned pipe (or
// /dev/null when stdoutPipe is null); stderr stays shared so server errors
// show in the test output.
pid_t spawnPython(const std::vector<std::string>& arguments, UniqueFd* stdoutPipe) {
  // Debian's interpreter starts much faster than a version manager's shim.
  std::string python = ::access("/usr/bin/python3", X_OK) == 0
                           ? "/usr/bin/python3"
                           : findOnPath("python3");
  std::vector<std::string> argv{python};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Points into the strings of `argv`, which must not change from here on. It is built before the
  // fork because the child may not allocate memory.
  std::vector<char*> cArgv;
  cArgv.reserve(argv.size() + 1);
  for (auto& argument : argv) cArgv.push_back(argument.data());
  cArgv.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of the script and out of other children; the copies
  // dup2 makes for 0 and 1 do not have the flag and survive exec.
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) throwErrno("open /dev/null");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throwErrno("fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    const int out = stdoutPipe ? writeEnd.get() : devNull.get();
    // Standard input is /dev/null, so a script that reads it sees the end at once instead of
    // taking the terminal's input.
    if (::dup2(devNull.get(), STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(127);
    // A crashed test binary must not leave servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would ever come; a
    // changed parent pid shows it.
    if (::getppid() != parent) _exit(127);
    ::execv(cArgv[0], cArgv.data());
    // Not exit(), which would flush output buffers copied from the parent and run its exit
    // handlers.
    _exit(127);
  }
  // While the parent held this end open, reading would never reach the end of the pipe, even after
  // the child had died.
  writeEnd.reset();
  if (stdoutPipe) *stdoutPipe = std::move(readEnd);
  return pid;
}

// Reads the "PORT <n>" line; 0 if the pipe ended first.
int readPortLine(int fd, Clock::time_point deadline) {
  std::string received;
  // The line may arrive in pieces, so they are gathered until a line feed is there.
  while (received.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts to whole milliseconds, so less than one left counts as none.
    if (left <= 0ms) throw std::runtime_error("server did not report its port within 15 s");
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throwErrno("poll");
    // Timeout or interruption; the check at the top of the loop decides whether time is up.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("read server stdout");
    // The child closed its output before finishing the line; anything received so far is dropped.
    if (n == 0) return 0;
    received.append(buffer, static_cast<size_t>(n));
  }
  const std::string line = received.substr(0, received.find('\n'));
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected server output: " + line);
  // "PORT 8080" gives 8080. Text that is no number makes stoi throw, and the server's constructor
  // then stops the child.
  return std::stoi(line.substr(5));
}

}  // namespace

// ---------------------------------------------------------------------------

TemporaryTestDirectory::TemporaryTestDirectory(std::string_view prefix) {
  // mkdtemp replaces the six X in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp " + pattern);
  path_ = pattern;
}

TemporaryTestDirectory::~TemporaryTestDirectory() {
  // Empty after a move: the directory then belongs to another object.
  if (path_.empty()) return;
  // Errors are swallowed because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TemporaryTestDirectory::TemporaryTestDirectory(TemporaryTestDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryTestDirectory& TemporaryTestDirectory::operator=(TemporaryTestDirectory&& other) noexcept {
  if (this != &other) {
    // Takes over the present directory and deletes it at the end of this block, once the new path
    // is in place.
    TemporaryTestDirectory old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing writes out what is still buffered, so the check below also sees a failure there, such
  // as a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned permissionsOf(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reports on a symbolic link itself, not on its target.
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Strips the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return status.st_mode & 07777;
}

// ---------------------------------------------------------------------------

TestCa::TestCa()
    : directory_("vx-test-ca"),
      caFile_(directory_ / "ca.pem"),
      serverCert_(directory_ / "server.pem"),
      serverKey_(directory_ / "server.key") {
  // The script's standard output is discarded, while its errors still show in the test output.
  const pid_t pid = spawnPython(
      {(serversDirectory() / "make_test_ca.py").string(), directory_.path().string()}, nullptr);
  int status = 0;
  if (!reapBefore(pid, Clock::now() + kHelperTimeout, &status)) {
    // The constructor is about to throw, so the child has to be ended here.
    terminate(pid, &status);
    throw std::runtime_error("make_test_ca.py did not finish in time");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("make_test_ca.py failed with " + describeStatus(status));
  }
}

// ---------------------------------------------------------------------------

ServerProcess ServerProcess::scripted(const std::string& jsonConfig, const TestCa* tls) {
  std::vector<std::string> arguments{"--config", jsonConfig};
  if (tls) {
    arguments.insert(arguments.end(), {"--tls-cert", tls->serverCert().string(), "--tls-key",
                                       tls->serverKey().string()});
  }
  return ServerProcess("scripted_server.py", std::move(arguments), tls != nullptr);
}

ServerProcess ServerProcess::nginx(const std::filesystem::path& rootDir, const TestCa* tls,
                                   bool http2) {
  if (http2 && !tls) throw std::invalid_argument("nginx http2 needs TLS");
  std::vector<std::string> arguments{"--root", rootDir.string()};
  if (tls) {
    arguments.insert(arguments.end(), {"--tls-cert", tls->serverCert().string(), "--tls-key",
                                       tls->serverKey().string()});
  }
  if (http2) arguments.push_back("--http2");
  return ServerProcess("nginx_server.py", std::move(arguments), tls != nullptr);
}

ServerProcess::ServerProcess(const std::string& script, std::vector<std::string> arguments,
                             bool tls)
    : directory_("vx-test-server"), accessLog_(directory_ / "access.log"), tls_(tls) {
  // python3 takes its first argument as the script to run; what follows is passed on to that
  // script.
  arguments.insert(arguments.begin(), (serversDirectory() / script).string());
  arguments.insert(arguments.end(), {"--access-log", accessLog_.string()});
  // Closed when the constructor returns, so a script that prints to standard output later finds no
  // reader.
  UniqueFd output;
  pid_ = spawnPython(arguments, &output);
  try {
    port_ = readPortLine(output.get(), Clock::now() + kReadyTimeout);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child would be
    // left running.
    stop();
    throw;
  }
  if (port_ <= 0) {
    int status = 0;
    // Called for the exit status as well: a child that has already ended keeps it until it is
    // reaped here.
    terminate(std::exchange(pid_, -1), &status);
    throw std::runtime_error(script + " ended before reporting a port (" +
                             describeStatus(status) + "); see its stderr above");
  }
}

ServerProcess::~ServerProcess() { stop(); }

// Leaves the other object without a pid, so its destructor stops nothing.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : directory_(std::move(other.directory_)),
      accessLog_(std::move(other.accessLog_)),
      pid_(std::exchange(other.pid_, -1)),
      port_(std::exchange(other.port_, 0)),
      tls_(other.tls_) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: the present server still writes its log into the
    // present directory.
    stop();
    directory_ = std::move(other.directory_);
    accessLog_ = std::move(other.accessLog_);
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
    tls_ = other.tls_;
  }
  return *this;
}

void ServerProcess::stop() noexcept {
  // Makes a second call, or one on a moved-from object, do nothing.
  if (pid_ <= 0) return;
  int status = 0;
  terminate(std::exchange(pid_, -1), &status);
}

std::string ServerProcess::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<std::string> ServerProcess::accessLog() const {
  std::vector<std::string> lines;
  // Read afresh on each call; a log that does not exist yet gives no lines.
  std::ifstream in(accessLog_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int ServerProcess::requestCount(std::string_view method) const {
  const auto count = [&] {
    int n = 0;
    for (const auto& line : accessLog()) {
      // Compares the whole first word, so "GET" does not count a line starting with "GETX".
      if (line.substr(0, line.find(' ')) == method) ++n;
    }
    return n;
  };
  // nginx logs a request just after answering it, so the newest line may
  // still be on its way when the client already has the response.
  int last = count();
  // Ends once two counts 20 ms apart agree, so a quiet log costs one pause and a busy one at most
  // five, 100 ms.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::this_thread::sleep_for(20ms);
    const int now = count();
    if (now == last) break;
    last = now;
  }
  return last;
}

std::string ServerProcess::control(const std::string& target) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string body;
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than was handed over would make libcurl abort the transfer.
  auto append = +[](char* data, size_t size, size_t count, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  // Matches every host, so proxy variables that a test sets in the environment do not divert
  // control requests.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // Control traffic only; the certificate is not what is under test here.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Both are checked because libcurl reports success for an HTTP error too; the status stays 0
  // when no response came.
  if (code != CURLE_OK || status != 200) {
    throw std::runtime_error("control request failed: " + std::string(curl_easy_strerror(code)) +
                             ", HTTP " + std::to_string(status) + ": " + body);
  }
  return body;
}

void ServerProcess::setConfig(const std::string& jsonObject) const {
  // This handle only serves the escaping; control() opens its own for the request.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(curl.get(), jsonObject.data(), static_cast<int>(jsonObject.size())),
      curl_free);
  // The JSON travels in the query string, where an unescaped "&" or "#" would cut it short.
  control(url("/_config?json=") + escaped.get());
}

std::string ServerProcess::requestRecords() const { return control(url("/_requests")); }

}  // namespace testsupport
