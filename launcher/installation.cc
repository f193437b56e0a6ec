#include "launcher/installation.h"

#include <stdlib.h>

#include <string>

#include "agent/install_agent_launch.h"
#include "agent/install_agent_preparation.h"
#include "base/messages.h"
#include "env/directory_trust.h"
#include "env/interruption.h"
#include "env/paths.h"
#include "env/payload_extraction.h"
#include "env/temporary_directory.h"

namespace launcher {
namespace {

using base::Status;

// The code the extraction's failure is reported with.
constexpr int kPayloadExtractionFailed = 201;

bool inTestMode() { return getenv("__VX_BOOTSTRAP_INSTALLER_UNITTEST__") != nullptr; }

// Everything between creating and removing the work directory.
Status installIn(const std::string& workDirectory, int argc, const char* const* argv,
                 base::MessageSink sink) {
  Status status = env::extractPayload(workDirectory);
  if (env::interrupted()) return Status::interrupted();
  if (!status.ok())
    return std::move(status).summarize(base::extractionFailedMessage(kPayloadExtractionFailed));

  agent::ReadyAgent agent;
  status = agent::prepareInstallAgent(workDirectory, sink, &agent);
  if (!status.ok() || env::interrupted()) return status;
  return agent::startInstallAgent(agent, workDirectory, argc, argv);
}

// In test mode the program's directory is the work directory: an agent
// archive anyone else could leave there would be taken as shipped. On
// success `checked` is its walked path, which nobody else can re-point.
Status checkTestDirectory(const std::string& directory, std::string* checked) {
  env::TrustWalk walk = env::walkTrustedPath(directory);
  if (!walk.trusted() || env::othersMayCreateEntriesIn(walk.directory.get()))
    return Status::failure(base::sharedTestDirectoryMessage(directory));
  *checked = walk.resolvedPath;
  return Status::success();
}

}  // namespace

Status runInstallation(int argc, const char* const* argv, base::MessageSink sink) {
  // Made in test mode too, where it stays empty: the run's footprint is the
  // same in both modes. Test mode works beside the program and never uses
  // it, so there a TMPDIR that cannot take it fails nothing.
  env::TemporaryDirectory temporary;
  Status status = temporary.create();
  if (inTestMode()) {
    std::string directory;
    status = checkTestDirectory(env::executableDirectory(), &directory);
    if (status.ok()) status = installIn(directory, argc, argv, sink);
  } else if (status.ok()) {
    // Never the program's own directory instead: it may be shared, and an
    // agent archive someone left there would be taken as shipped.
    status = installIn(temporary.path(), argc, argv, sink);
  }
  // A run the user ended is no failure of anything to explain.
  if (env::interrupted()) return Status::interrupted();
  return status;
}

}  // namespace launcher
