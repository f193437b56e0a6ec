// The texts the download reports, each built in one place.
#pragma once

#include <string>

namespace download {

std::string cannotCreateArchiveMessage(int errorNumber);
std::string cannotInitializeInstallerMessage(const std::string& libraryText);
std::string cannotInitializeDownloadMessage(const std::string& libraryText);
std::string downloadFailedMessage(const std::string& libraryText);
std::string serverNotReachedMessage();
std::string httpErrorMessage(long responseCode);
inline constexpr const char* kHeaderTooLongMessage =
    "Internal Error: HTTP header data longer than expected";

}  // namespace download
