#include "launcher/installation.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent/install_agent_initialization.h"
#include "agent/install_agent_launch.h"
#include "download/install_agent_url.h"
#include "cache/agent_cache.h"
#include "env/directory_trust.h"
#include "env/interruption.h"
#include "env/paths.h"
#include "env/payload_extraction.h"
#include "env/temporary_directory.h"
#include "base/build_constants.h"
#include "base/messages.h"

namespace launcher {
namespace {

// The code the extraction's failure is reported with.
constexpr int kPayloadExtractionFailed = 201;

bool inTestMode() { return getenv("__VX_BOOTSTRAP_INSTALLER_UNITTEST__") != nullptr; }

// Everything between creating and removing the temporary directory.
int installIn(const std::string& workDirectory, int argc,
              const char* const* argv, base::MessageSink sink) {
  const env::PayloadExtraction extraction = env::extractPayload(
      workDirectory, [sink](const std::string& line) { sink(line, true); });
  if (env::interrupted()) return -1;
  if (extraction != env::PayloadExtraction::kExtracted) {
    // What the user can do about it, where there is something to do.
    if (extraction == env::PayloadExtraction::kToolMissing)
      sink(base::kUnzipNotFoundMessage, true);
    if (extraction == env::PayloadExtraction::kDamaged)
      sink(base::kDamagedInstallerMessage, true);
    sink(base::extractionFailedMessage(kPayloadExtractionFailed), true);
    return -1;
  }

  std::string url = download::readInstallAgentUrl(
      workDirectory + base::kPathSeparator + base::kUrlFileName, sink);
  // Its lock is held until the agent has ended, so that no other run
  // replaces the cached agent under it.
  cache::AgentCache cache;
  std::string script = agent::initializeInstallAgent(workDirectory, url, sink, cache);
  if (script.empty() || env::interrupted()) return -1;

  bool succeeded =
      agent::startInstallAgent(script, workDirectory, argc, argv, sink,
                               cache.lockDescriptor());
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
  if (inTestMode()) {
    // The program's directory is then the work directory: an agent archive
    // anyone else could leave there would be taken as shipped.
    const std::string directory = env::executableDirectory();
    if (env::othersMayCreateEntriesIn(directory) ||
        !env::firstDirectoryOthersControl(directory).empty()) {
      sink(base::sharedTestDirectoryMessage(directory), true);
      return -1;
    }
    return installIn(directory, argc, argv, sink);
  }
  // Never the program's own directory instead: it may be shared, and an
  // agent archive someone left there would be taken as shipped.
  if (temporary.path().empty()) {
    sink(base::temporaryDirectoryFailedMessage(temporary.parent(), temporary.failure()), true);
    return -1;
  }
  return installIn(temporary.path(), argc, argv, sink);
}

}  // namespace launcher
