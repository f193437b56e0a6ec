#include "env/agent_archive_unpacking.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/builtin_extraction.h"
#include "env/free_space.h"
#include "env/program_run.h"
#include "env/unzip_lines.h"

namespace env {
namespace {

base::Status withCauses(std::vector<std::string> causes) {
  base::Status failure = base::Status::failure(base::kUnzipAgentFailedMessage);
  for (auto cause = causes.rbegin(); cause != causes.rend(); ++cause) {
    base::Status explained = std::move(failure).explain(*cause);
    failure = std::move(explained);
  }
  return failure;
}

// Where unzip is missing, or failed the payload already: the same result
// by the program's own extraction, and the same failure lines.
base::Status unpackItself(int archive, const AgentUnpacking& unpacking) {
  BuiltinExtractionResult extracted =
      extractWithoutUnzip(archive, unpacking.archiveName, unpacking.destination);
  if (extracted.status.ok()) return base::Status::success();
  if (extracted.noRoom)
    return withCauses({base::noRoomMessage(unpacking.roomDirectory, 0,
                                           freeBytesAt(unpacking.destination).value_or(0),
                                           unpacking.roomAdvice)});
  return withCauses(extracted.status.lines());
}

}  // namespace

base::Status unpackAgentArchive(const AgentUnpacking& unpacking) {
  // unzip matches wildcard characters in an archive name against other
  // files, so it gets a name that holds none and cannot be swapped: the
  // descriptor we opened. The user reads the name they know instead.
  base::Fd archive(open(unpacking.archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) return base::Status::failed();
  if (extractingWithoutUnzip()) return unpackItself(archive.get(), unpacking);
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
  if (rawStatus == kProgramNotFoundStatus) return unpackItself(archive.get(), unpacking);
  // Causes go before the line they explain: unzip's own lines first, then
  // what the program makes of its status.
  std::vector<std::string> causes = std::move(toolLines);
  if (WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == kUnzipDiskFullExitCode)
    causes.push_back(base::noRoomMessage(unpacking.roomDirectory, 0,
                                         freeBytesAt(unpacking.destination).value_or(0),
                                         unpacking.roomAdvice));
  return withCauses(std::move(causes));
}

}  // namespace env
