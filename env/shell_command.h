// Every external action is one command line run by the POSIX shell, waited
// for, and judged by its raw wait status.
#pragma once

#include <string>

namespace env {

// Runs `sh -c commandLine` and returns the raw wait status as system()
// would: -1 when no shell could be started. Unlike system(), the program
// keeps noticing SIGINT while the command runs, and still waits for it.
int runShellCommand(const std::string& commandLine);

}  // namespace env
