#include "launcher/installation.h"

#include <stdlib.h>

#include <string>

#include "agent/install_agent_initialization.h"
#include "agent/install_agent_launch.h"
#include "download/install_agent_url.h"
#include "cache/cache_lock.h"
#include "env/interruption.h"
#include "env/paths.h"
#include "env/payload_extraction.h"
#include "env/temporary_directory.h"
#include "base/build_constants.h"

namespace launcher {
namespace {

std::string chooseWorkDirectory(const env::TemporaryDirectory& temporary) {
  if (temporary.path().empty() ||
      getenv("__VX_BOOTSTRAP_INSTALLER_UNITTEST__") != nullptr)
    return env::executableDirectory();
  return temporary.path();
}

// Everything between creating and removing the temporary directory.
int installIn(const std::string& workDirectory, int argc,
              const char* const* argv, base::MessageSink sink) {
  int extraction = env::extractPayload(workDirectory, sink);
  if (env::interrupted()) return -1;
  if (extraction != 0) {
    sink("Internal error: Failed to initialize application installer (" +
             std::to_string(extraction) + ")",
         true);
    return -1;
  }

  std::string url = download::readInstallAgentUrl(
      workDirectory + base::kPathSeparator + base::kUrlFileName, sink);
  // Held until the agent has ended, so that no other run replaces the
  // cached agent under it.
  cache::CacheLock cacheLock;
  std::string script =
      agent::initializeInstallAgent(workDirectory, url, sink, cacheLock);
  if (script.empty() || env::interrupted()) return -1;

  bool succeeded =
      agent::startInstallAgent(script, workDirectory, argc, argv, sink);
  if (env::interrupted()) return -1;
  if (!succeeded) {
    sink("Application install was not successful.", true);
    return -1;
  }
  return 0;
}

}  // namespace

int runInstallation(int argc, const char* const* argv, base::MessageSink sink) {
  env::TemporaryDirectory temporary;
  return installIn(chooseWorkDirectory(temporary), argc, argv, sink);
}

}  // namespace launcher
