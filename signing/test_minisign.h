// Debian's minisign tool for the unit tests: every key and signature the
// checker is tested against comes from the real tool, none from the code
// under test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "tests/support/test_server.h"

namespace signing {

// Runs minisign with standard input from /dev/null and its output in
// `outputFile`; its exit status, or -1 (with a test failure) when it could
// not be started, was killed by a signal or ran past 30 s and was killed.
inline int runMinisign(const std::vector<std::string>& arguments,
                       const std::filesystem::path& outputFile) {
  constexpr auto kBound = std::chrono::seconds(30);
  std::vector<std::string> words = {"minisign"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(),
                           environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot run minisign (scripts/install-deps.sh installs "
                     "it): "
                  << base::errorText(error);
    return -1;
  }

  int status = 0;
  pid_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done < 0) {
    ADD_FAILURE() << "waitpid: " << base::errorText(errno);
    return -1;
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "minisign did not finish within 30 s";
    return -1;
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "minisign ended by signal " << WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

// A key pair minisign made, without a password, in `directory`.
struct MinisignKeys {
  std::filesystem::path publicKeyFile;
  std::filesystem::path secretKeyFile;
  std::string publicKeyText;  // the whole public key file
};

inline MinisignKeys makeMinisignKeys(const std::filesystem::path& directory,
                                     const std::string& name) {
  MinisignKeys keys{directory / (name + ".pub"), directory / (name + ".key"),
                    ""};
  std::filesystem::path output = directory / (name + ".out");
  int status = runMinisign(
      {"-G", "-W", "-p", keys.publicKeyFile, "-s", keys.secretKeyFile},
      output);
  EXPECT_EQ(status, 0) << testsupport::readFile(output);
  if (status == 0) keys.publicKeyText = testsupport::readFile(keys.publicKeyFile);
  return keys;
}

// Signs `file` in minisign's default prehashed form, or with -l in its
// legacy form, and returns the signature file's text ("" with a test
// failure when minisign failed).
inline std::string signWithMinisign(const MinisignKeys& keys,
                                    const std::filesystem::path& file,
                                    bool legacy,
                                    const std::string& trustedComment) {
  std::filesystem::path signature = file.string() + ".minisig";
  std::filesystem::path output = file.string() + ".out";
  std::vector<std::string> arguments = {"-S", "-s", keys.secretKeyFile, "-m",
                                        file, "-x", signature, "-t",
                                        trustedComment};
  if (legacy) arguments.push_back("-l");
  int status = runMinisign(arguments, output);
  EXPECT_EQ(status, 0) << testsupport::readFile(output);
  return status == 0 ? testsupport::readFile(signature) : "";
}

// Whether `minisign -V` accepts `file` with the signature file and the
// public key file.
inline bool minisignAccepts(const std::filesystem::path& publicKeyFile,
                            const std::filesystem::path& file,
                            const std::filesystem::path& signatureFile) {
  return runMinisign({"-V", "-q", "-p", publicKeyFile, "-x", signatureFile,
                      "-m", file},
                     signatureFile.string() + ".out") == 0;
}

}  // namespace signing
