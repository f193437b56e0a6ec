// Unpacking an install agent archive with the external unzip tool.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

// `unzip -qq -o <archive> -d <destination>`; success when it ended with
// status 0. An archive that cannot be opened fails without words of its
// own; a failed unzip says so, and what to install when it is missing.
// `ranOutOfRoom` (when given) tells whether unzip stopped because the
// destination's file system was full, which the caller can explain.
base::Status unpackAgentArchive(const std::string& archivePath, const std::string& destination,
                                bool* ranOutOfRoom = nullptr);

// unzip's exit code for a disk that is (or was) full during extraction.
inline constexpr int kUnzipDiskFullCode = 50;

}  // namespace env
