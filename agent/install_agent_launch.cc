#include "agent/install_agent_launch.h"

#include <new>
#include <stdexcept>

#include "env/shell_command.h"
#include "env/shell_quoting.h"
#include "launcher/build_constants.h"

namespace agent {

bool startInstallAgent(std::string commandPrefix,
                       const std::string& workDirectory, int argc,
                       const char* const* argv, launcher::MessageSink sink) {
  int rawStatus = -1;
  try {
    std::string packagePath =
        workDirectory + launcher::kPathSeparator + launcher::kBundleFileName;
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
