// Unpacking an install agent archive with the external unzip tool.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

// `unzip -qq -o <archive> -d <destination>`; success when it ended with
// status 0. An archive that cannot be opened fails without words of its
// own; a failed unzip says so, and what to install when it is missing.
base::Status unpackAgentArchive(const std::string& archivePath, const std::string& destination);

}  // namespace env
