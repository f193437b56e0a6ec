#include "agent/install_agent_unpacking.h"

#include <sys/stat.h>

#include <new>
#include <stdexcept>

#include "env/shell_command.h"
#include "env/shell_quoting.h"

namespace agent {

bool unzipInstallAgent(const std::string& archivePath,
                       const std::string& destination, const std::string& tool,
                       base::MessageSink sink) {
  struct stat status {};
  if (stat(archivePath.c_str(), &status) != 0) return false;
  int rawStatus = -1;
  try {
    std::string commandLine = env::quoteForShell(tool) + " -qq -o " +
                              env::quoteForShell(archivePath) + " -d " +
                              env::quoteForShell(destination);
    rawStatus = env::runShellCommand(commandLine);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (rawStatus == 0) return true;
  sink("Failed to unzip the install agent", true);
  return false;
}

}  // namespace agent
