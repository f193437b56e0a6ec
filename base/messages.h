// The texts the program shows the user, in one place so that the code that
// sends them and the tests that expect them cannot drift apart.
#pragma once

#include <string>

namespace base {

// The C library's text for an errno value, as strerror words it, but
// written into a buffer of the call's own instead of one that every thread
// shares.
std::string errorText(int errorNumber);

// "0 B", "1023 B", "1.5 KiB", "10.0 MiB", ... up to TiB: sizes as people
// read them.
std::string byteCount(double bytes);

// A file system too full for what the run must write in `directory`;
// `neededBytes` is 0 when the size is not known beforehand. `advice` says
// where else the user can let the program work.
std::string noRoomMessage(const std::string& directory, double neededBytes, double freeBytes,
                          const std::string& advice);
inline constexpr const char* kMoreRoomInTmpdirAdvice =
    "Set TMPDIR to a directory with more room and rerun the installer.";
inline constexpr const char* kMoreRoomInHomeAdvice =
    "Free some space there, or set HOME to a directory with more room, and rerun the "
    "installer.";

// The download's failures.
std::string cannotCreateArchiveMessage(int errorNumber);
std::string cannotInitializeInstallerMessage(const std::string& libraryText);
std::string cannotInitializeDownloadMessage(const std::string& libraryText);
std::string downloadFailedMessage(const std::string& libraryText);
std::string serverNotReachedMessage();
std::string httpErrorMessage(long responseCode);
inline std::string retryNoticeMessage(const std::string& problem, long seconds, int attempt,
                                      int total) {
  return "Download problem: " + problem + ". Trying again in " + std::to_string(seconds) +
         " s (attempt " + std::to_string(attempt) + " of " + std::to_string(total) + ")...";
}
inline constexpr const char* kHeaderTooLongMessage =
    "Internal Error: HTTP header data longer than expected";

inline std::string temporaryDirectoryFailedMessage(const std::string& parent,
                                                   const std::string& reason) {
  return "Error: Could not create a temporary directory in " + parent + ": " + reason + ".";
}

inline std::string sharedTestDirectoryMessage(const std::string& directory) {
  return "Error: Other users can write to " + directory +
         "; the program works there only when it is a directory of your own.";
}

inline std::string cacheRootUntrustedMessage(const std::string& directory) {
  return "Error: The install agent cache cannot be kept private under " + directory +
         ", where another user can rename entries. Set HOME to a directory of your own "
         "and rerun the installer.";
}

inline std::string extractionFailedMessage(int code) {
  return "Internal error: Failed to initialize application installer (" +
         std::to_string(code) + ")";
}

inline constexpr const char* kUnzipNotFoundMessage =
    "Error: The unzip tool was not found. Install the unzip package and run "
    "the installer again.";
inline constexpr const char* kDamagedInstallerMessage =
    "Error: The installer file is damaged. Download it again.";

inline constexpr const char* kCacheLockWaitMessage =
    "Waiting for another installation to release the install agent cache...";

inline std::string cacheNotPrivateMessage(const std::string& path) {
  return "Error: The install agent cache " + path +
         " is not private to the current user. Remove it and rerun the "
         "installer.";
}

// Another user's entry in a shared directory: the user cannot remove it.
inline std::string cacheTakenMessage(const std::string& path) {
  return "Error: The install agent cache " + path +
         " belongs to another user. Set HOME to a directory of your own, or "
         "ask the administrator to remove " + path + ", and rerun the installer.";
}

inline std::string cacheUnusableMessage(const std::string& path, const std::string& reason) {
  return "Error: The install agent cache " + path + " cannot be used: " + reason + ".";
}

inline std::string notSignedMessage(const std::string& url, const std::string& reason) {
  return "Error: The install agent downloaded from " + url +
         " is not signed by the vendor's key: " + reason + ".";
}

inline constexpr const char* kAgentWithoutScriptMessage =
    "Error: The install agent archive has no install script at its top.";
inline constexpr const char* kUnzipAgentFailedMessage = "Failed to unzip the install agent";
inline constexpr const char* kInitializeAgentFailedMessage =
    "Failed to initialize the install agent.";

// A cache level that cannot be made or opened for a reason of the system,
// not of another user: the directory where it failed, and what the user can
// change about that reason (`errorNumber`).
std::string cacheCreateFailedMessage(const std::string& directory, int errorNumber);
std::string cacheCreateAdvice(const std::string& directory, int errorNumber);

// Root with the HOME of the user who ran sudo: the cache would be root's
// in that user's directory.
inline std::string homeOfAnotherUserMessage(const std::string& home) {
  return "Error: HOME is " + home +
         ", a directory of another user, while the installer runs as root. Run it with "
         "sudo -H, or set HOME to root's own home directory, and rerun the installer.";
}

// The installer's own file, which it reads its payload from.
std::string installerUnreadableMessage(const std::string& path, int errorNumber);
inline constexpr const char* kProcNotMountedMessage =
    "Error: Could not read the installer file: /proc is not mounted, and the installer finds "
    "its own file through /proc/self/exe. Mount /proc (mount -t proc proc /proc) and rerun "
    "the installer.";

// How the install agent ended, from its raw wait status (-1: it could not
// be started at all), in the line before kAgentNotSuccessfulMessage.
std::string agentEndMessage(int rawStatus);
inline constexpr const char* kAgentNotSuccessfulMessage =
    "Application install was not successful.";

}  // namespace base
