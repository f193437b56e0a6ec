#include "agent/install_agent_launch.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "base/build_constants.h"
#include "env/program_run.h"

namespace agent {

bool startInstallAgent(const std::string& script,
                       const std::string& workDirectory, int argc,
                       const char* const* argv, base::MessageSink sink,
                       int cacheLock) {
  int rawStatus = -1;
  try {
    // "--": a script path that begins with "-" (a relative HOME) stays a
    // path.
    std::vector<std::string> command = {
        "sh", "--", script, "-installbundle",
        workDirectory + base::kPathSeparator + base::kBundleFileName};
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
    rawStatus = env::runProgramKeeping(command, cacheLock);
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
