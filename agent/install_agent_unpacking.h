// Unpacking an install agent archive with the external unzip tool.
#pragma once

#include <string>

#include "base/message_sink.h"

namespace agent {

// `<tool> -qq -o <archive> -d <destination>`; true when it ended with
// status 0. An archive that cannot be opened gives false without a
// message.
bool unzipInstallAgent(const std::string& archivePath,
                       const std::string& destination, const std::string& tool,
                       base::MessageSink sink);

}  // namespace agent
