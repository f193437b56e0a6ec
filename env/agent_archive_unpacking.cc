#include "env/agent_archive_unpacking.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/program_run.h"

namespace env {

base::Status unpackAgentArchive(const std::string& archivePath, const std::string& destination,
                                bool* ranOutOfRoom) {
  if (ranOutOfRoom != nullptr) *ranOutOfRoom = false;
  // unzip matches wildcard characters in an archive name against other
  // files, so it gets a name that holds none and cannot be swapped: the
  // descriptor we opened.
  base::Fd archive(open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) return base::Status::failed();
  const std::string archiveName =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(archive.get());
  const int rawStatus = runProgram({"unzip", "-qq", "-o", archiveName, "-d", destination});
  if (rawStatus == 0) return base::Status::success();
  if (ranOutOfRoom != nullptr)
    *ranOutOfRoom = WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == kUnzipDiskFullCode;
  base::Status failure = base::Status::failure(base::kUnzipAgentFailedMessage);
  if (rawStatus == kProgramNotFoundStatus)
    return std::move(failure).explain(base::kUnzipNotFoundMessage);
  return failure;
}

}  // namespace env
