/*
 * Builds the shell command for a prepared agent, runs it with the cache's lock descriptor kept
 * open, and turns its raw end status into success or an explained failure.
 */
#include "agent/install_agent_launch.h"

#include <vector>

#include "base/messages.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "env/program_run.h"

namespace agent {

base::Status startInstallAgent(const ReadyAgent& agent, const std::string& workDirectory,
                               int argc, const char* const* argv) {
  // "--": a script path that begins with "-" stays a path.
  std::vector<std::string> command = {"sh", "--", agent.script, "-installbundle",
                                      base::joinPath(workDirectory, base::kBundleFileName)};
  // Starts at 1 because argv[0] is this program's own name; `tool -a b` adds just `-a` and `b`.
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  const int rawStatus = env::runProgramKeeping(command, agent.cache.lockDescriptor());
  if (rawStatus == 0) return base::Status::success();
  return base::Status::failure(base::kAgentNotSuccessfulMessage)
      .explain(base::agentEndMessage(rawStatus));
}

}  // namespace agent
