#include "agent/install_agent_unpacking.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/program_run.h"

namespace agent {

bool unzipInstallAgent(const std::string& archivePath,
                       const std::string& destination, const std::string& tool,
                       base::MessageSink sink) {
  // unzip matches wildcard characters in an archive name against other
  // files, so it gets a name that holds none and cannot be swapped: the
  // descriptor we opened.
  base::Fd archive(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) return false;
  int rawStatus = -1;
  try {
    const std::string archiveName = "/proc/" + std::to_string(getpid()) +
                                    "/fd/" + std::to_string(archive.get());
    rawStatus = env::runProgram({tool, "-qq", "-o", archiveName, "-d", destination});
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (rawStatus == 0) return true;
  if (rawStatus == env::kProgramNotFoundStatus) sink(base::kUnzipNotFoundMessage, true);
  sink(base::kUnzipAgentFailedMessage, true);
  return false;
}

}  // namespace agent
