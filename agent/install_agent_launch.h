// Starting the install agent's entry script on the application package.
#pragma once

#include <string>

#include "base/message_sink.h"

namespace agent {

// Runs `<commandPrefix> -installbundle <workDirectory>/bundle.zip` followed
// by the program's own arguments, each quoted; true when the command
// ended with status 0.
bool startInstallAgent(std::string commandPrefix,
                       const std::string& workDirectory, int argc,
                       const char* const* argv, base::MessageSink sink);

}  // namespace agent
