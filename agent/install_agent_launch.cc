#include "agent/install_agent_launch.h"

#include <vector>

#include "base/path_text.h"
#include "base/payload_layout.h"
#include "env/program_run.h"

namespace agent {

base::Status startInstallAgent(const ReadyAgent& agent, const std::string& workDirectory,
                               int argc, const char* const* argv) {
  // "--": a script path that begins with "-" stays a path.
  std::vector<std::string> command = {"sh", "--", agent.script, "-installbundle",
                                      base::joinPath(workDirectory, base::kBundleFileName)};
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  if (env::runProgramKeeping(command, agent.cache.lockDescriptor()) != 0)
    return base::Status::failure("Application install was not successful.");
  return base::Status::success();
}

}  // namespace agent
