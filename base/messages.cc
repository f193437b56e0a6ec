#include "base/messages.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdio>

namespace base {
namespace {

const std::string kCheckSettings =
    "Check your internet connectivity, proxy server, firewall, and virus "
    "scanner settings and rerun the installer.";

}  // namespace

std::string byteCount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1023.96 would print as "1024.0": move to the next unit before that.
  while (bytes >= 1023.95 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes,
                kUnits[unit]);
  return text;
}

std::string errorText(int errorNumber) {
  // Longer than any of glibc's texts, "Unknown error <number>" included.
  char buffer[256];
  // The GNU strerror_r: its result is in `buffer` or a constant text.
  return strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string noRoomMessage(const std::string& directory, double neededBytes, double freeBytes,
                          const std::string& advice) {
  std::string sizes = byteCount(freeBytes) + " free";
  if (neededBytes > 0) sizes = byteCount(neededBytes) + " needed, " + sizes;
  return "Error: There is not enough free space in " + directory + " (" + sizes + "). " +
         advice;
}

std::string cannotCreateArchiveMessage(int errorNumber) {
  return "Internal Error: Failed to create local download cache - " +
         errorText(errorNumber) + ".\n\nPlease rerun the installer.";
}

std::string cannotInitializeInstallerMessage(const std::string& libraryText) {
  return "Error: Failed to initialize the installer - " + libraryText +
         "\n\n. " + kCheckSettings;
}

std::string cannotInitializeDownloadMessage(const std::string& libraryText) {
  return "Internal Error: Failed to initialize the download process - " +
         libraryText;
}

std::string downloadFailedMessage(const std::string& libraryText) {
  return "Error: Download process failed - " + libraryText + "\n\n. " +
         kCheckSettings;
}

std::string serverNotReachedMessage() {
  return "Could not reach the download server. " + kCheckSettings;
}

std::string httpErrorMessage(long responseCode) {
  return "Error: Download process failed. Received an HTTP code: " +
         std::to_string(responseCode) + ". " + kCheckSettings;
}

std::string cacheCreateFailedMessage(const std::string& directory, int errorNumber) {
  return "Could not create the install agent cache in " + directory + ": " +
         errorText(errorNumber) + ".";
}

std::string cacheCreateAdvice(const std::string& directory, int errorNumber) {
  switch (errorNumber) {
    case EACCES:
    case EPERM:
      return "Make " + directory +
             " writable for you, or set HOME to a directory of your own, and rerun the "
             "installer.";
    case EROFS:
      return "Set HOME to a directory on a writable file system and rerun the installer.";
    case ENOSPC:
    case EDQUOT:
      return kMoreRoomInHomeAdvice;
    case ENOTDIR:
      return "Remove " + directory +
             ", which is not a directory, or set HOME to another directory, and rerun the "
             "installer.";
    default:
      return "Set HOME to a directory of your own and rerun the installer.";
  }
}

std::string installerUnreadableMessage(const std::string& path, int errorNumber) {
  const std::string advice =
      errorNumber == EACCES || errorNumber == EPERM
          ? " The installer reads its payload from its own file: make the file readable for "
            "the user who runs it (chmod a+r) and rerun the installer."
          : " Copy the installer to a local disk, or download it again, and rerun the "
            "installer.";
  return "Error: Could not read the installer file " + path + ": " + errorText(errorNumber) +
         "." + advice;
}

std::string agentEndMessage(int rawStatus) {
  if (rawStatus == -1) return "Failed to start the install agent";
  if (WIFSIGNALED(rawStatus)) {
    const int number = WTERMSIG(rawStatus);
    const char* name = sigabbrev_np(number);
    return "The install agent was ended by signal " + std::to_string(number) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string()) + ".";
  }
  const int code = WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : rawStatus;
  return "The install agent ended with exit status " + std::to_string(code) + ".";
}

}  // namespace base
