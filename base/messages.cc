#include "base/messages.h"

#include <string.h>

#include <cstdio>
#include <ctime>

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

namespace {

// "2026-12-17 20:43:28 UTC": the same for every user, whatever the zone.
std::string utcTimeText(int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts {};
  char text[64];
  if (gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds) + " s after 1970";
  return text;
}

}  // namespace

std::string olderAgentMessage(const std::string& url, std::optional<int64_t> offered,
                              int64_t installed) {
  return "Error: The install agent offered by " + url +
         " was signed before the one already installed (" +
         (offered ? utcTimeText(*offered) : std::string("no time given")) + " < " +
         utcTimeText(installed) + "); refusing to go back to an older agent.";
}

}  // namespace base
