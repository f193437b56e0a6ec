#include "agent/install_agent_launch.h"

#include <new>
#include <stdexcept>

#include "env/shell_command.h"
#include "env/shell_quoting.h"
#include "base/build_constants.h"

namespace agent {

bool startInstallAgent(std::string commandPrefix,
                       const std::string& workDirectory, int argc,
                       const char* const* argv, base::MessageSink sink) {
  int rawStatus = -1;
  try {
    std::string packagePath =
        workDirectory + base::kPathSeparator + base::kBundleFileName;
    commandPrefix += " -installbundle " + env::quoteForShell(packagePath);
    if (argc > 1) commandPrefix += " " + env::quoteArguments(argc, argv);
    rawStatus = env::runShellCommand(commandPrefix);
  } catch (const std::bad_alloc&) {
    sink("Failed to start the install agent", true);
    return false;
  } catch (const std::length_error&) {
    sink("Failed to start the install agent", true);
    return false;
  }
  return rawStatus == 0;
}

}  // namespace agent
