// Starting the install agent's entry script on the application package.
#pragma once

#include <string>

#include "agent/install_agent_preparation.h"
#include "base/status.h"

namespace agent {

// Runs `sh -- <script> -installbundle <workDirectory>/bundle.zip` followed
// by the program's own arguments, each one word unchanged, and waits for
// it; fails unless it ended with status 0. The cache lock of a cached agent
// stays open in the agent and whatever it starts, so that it lasts as long
// as they do, even if this program is killed.
base::Status startInstallAgent(const ReadyAgent& agent, const std::string& workDirectory,
                               int argc, const char* const* argv);

}  // namespace agent
