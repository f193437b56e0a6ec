// Starting the install agent's entry script on the application package.
#pragma once

#include <string>

#include "base/message_sink.h"

namespace agent {

// Runs `sh -- <script> -installbundle <workDirectory>/bundle.zip` followed
// by the program's own arguments, each one word unchanged; true when it
// ended with status 0. `cacheLock` (when not -1) stays open in the agent,
// so that the cache lock lasts as long as the agent does.
bool startInstallAgent(const std::string& script,
                       const std::string& workDirectory, int argc,
                       const char* const* argv, base::MessageSink sink,
                       int cacheLock = -1);

}  // namespace agent
