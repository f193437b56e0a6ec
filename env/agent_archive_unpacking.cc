#include "env/agent_archive_unpacking.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/free_space.h"
#include "env/program_run.h"
#include "env/unzip_lines.h"

namespace env {

base::Status unpackAgentArchive(const AgentUnpacking& unpacking) {
  // unzip matches wildcard characters in an archive name against other
  // files, so it gets a name that holds none and cannot be swapped: the
  // descriptor we opened. The user reads the name they know instead.
  base::Fd archive(open(unpacking.archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) return base::Status::failed();
  const std::string internalName =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(archive.get());
  std::vector<std::string> toolLines;
  const int rawStatus = runProgram(
      {"unzip", "-qq", "-o", internalName, "-d", unpacking.destination},
      unzipLinesFor(internalName, unpacking.archiveName,
                    [&toolLines, &unpacking](const std::string& line) {
                      toolLines.push_back(withArchiveName(line, unpacking.destination,
                                                          unpacking.destinationName));
                    }));
  if (rawStatus == 0) return base::Status::success();
  // Causes go before the line they explain: unzip's own lines first, then
  // what the program makes of its status.
  std::vector<std::string> causes = std::move(toolLines);
  if (rawStatus == kProgramNotFoundStatus)
    causes.emplace_back(base::kUnzipNotFoundMessage);
  else if (WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == kUnzipDiskFullExitCode)
    causes.push_back(base::noRoomMessage(unpacking.roomDirectory, 0,
                                         freeBytesAt(unpacking.destination).value_or(0),
                                         unpacking.roomAdvice));
  base::Status failure = base::Status::failure(base::kUnzipAgentFailedMessage);
  for (auto cause = causes.rbegin(); cause != causes.rend(); ++cause) {
    base::Status explained = std::move(failure).explain(*cause);
    failure = std::move(explained);
  }
  return failure;
}

}  // namespace env
