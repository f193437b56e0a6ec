#include "env/agent_archive_unpacking.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/builtin_extraction.h"
#include "env/free_space.h"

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

}  // namespace

base::Status unpackAgentArchive(const AgentUnpacking& unpacking, uint64_t* unpackedBytes) {
  // Without blocking: a FIFO in the archive's place would hold the run in
  // open() for ever. The extraction then finds it no archive.
  base::Fd archive(open(unpacking.archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!archive.valid())
    return withCauses({base::unreadableAgentArchiveMessage(unpacking.archiveName,
                                                          base::errorText(errno))});
  BuiltinExtractionResult extracted =
      extractArchive(archive.get(), unpacking.archiveName, unpacking.destination);
  if (unpackedBytes != nullptr) *unpackedBytes = extracted.writtenBytes;
  if (extracted.status.ok()) return base::Status::success();
  if (extracted.noRoom)
    return withCauses({base::noRoomMessage(unpacking.roomDirectory, 0,
                                           freeBytesAt(unpacking.destination).value_or(0),
                                           unpacking.roomAdvice)});
  return withCauses(extracted.status.lines());
}

}  // namespace env
