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

// The payload's own directory decides whether unzip extracted it, and a
// downloaded agent archive is checked to be one before unzip sees it.
inline constexpr const char* kUnzipLeftPayloadOutMessage =
    "Error: The unzip tool on this system did not extract the installer's files, although "
    "the installer file is intact. Install Info-ZIP unzip (the unzip package) and run the "
    "installer again.";
// `arrived`: "an HTML page", "an empty file", or a few escaped bytes.
inline std::string notZipArchiveMessage(const std::string& url, const std::string& arrived) {
  return "Error: What " + url + " sent is not a ZIP archive but " + arrived +
         ". A proxy or a captive portal (a network's sign-in page) may have answered in "
         "place of the download server; sign in to the network or check the proxy "
         "settings, and rerun the installer.";
}

}  // namespace base
