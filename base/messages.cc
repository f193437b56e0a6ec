#include "base/messages.h"

#include <string.h>

namespace base {
namespace {

const std::string kCheckSettings =
    "Check your internet connectivity, proxy server, firewall, and virus "
    "scanner settings and rerun the installer.";

}  // namespace

std::string errorText(int errorNumber) {
  // Longer than any of glibc's texts, "Unknown error <number>" included.
  char buffer[256];
  // The GNU strerror_r: its result is in `buffer` or a constant text.
  return strerror_r(errorNumber, buffer, sizeof buffer);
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

}  // namespace base
