#include "env/agent_archive_unpacking.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/builtin_extraction.h"
#include "env/free_space.h"
#include "payload/payload_inspection.h"

namespace env {
namespace {

// Far beyond any agent (20,000 files is a large one); a directory of more
// is a mistake or an attack, and would take minutes to unpack.
constexpr uint64_t kMaxAgentEntries = 200000;
// Room left beside an agent for what the run writes afterwards.
constexpr uint64_t kReserveBytes = uint64_t{1} << 20;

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
  struct stat status {};
  if (fstat(archive.get(), &status) != 0)
    return withCauses({base::unreadableAgentArchiveMessage(unpacking.archiveName,
                                                          base::errorText(errno))});
  if (!S_ISREG(status.st_mode))
    return withCauses({base::unreadableAgentArchiveMessage(unpacking.archiveName,
                                                          "it is not a regular file")});
  // What it declares is judged before anything is written: too many
  // entries, or more than the file system holds beside the reserve, and
  // nothing is unpacked. An archive whose directory the reader here does
  // not take is left to the extraction, bounded by the free space alone.
  payload::ArchiveExtent extent;
  const bool measured =
      payload::measureArchive(archive.get(), unpacking.archiveName, kMaxAgentEntries, &extent)
          .ok();
  if (measured && extent.entries > kMaxAgentEntries)
    return withCauses({base::tooManyAgentEntriesMessage(unpacking.archiveName, extent.entries,
                                                        kMaxAgentEntries)});
  const std::optional<double> freeAtStart = freeBytesAt(unpacking.destination);
  const double room = freeAtStart ? *freeAtStart - static_cast<double>(kReserveBytes) : -1;
  if (measured && freeAtStart && static_cast<double>(extent.declaredBytes) > room)
    return withCauses({base::noRoomMessage(
        unpacking.roomDirectory, static_cast<double>(extent.declaredBytes + kReserveBytes),
        *freeAtStart, unpacking.roomAdvice)});
  uint64_t byteLimit = UINT64_MAX;
  if (measured) {
    byteLimit = extent.declaredBytes;
  } else if (freeAtStart) {
    byteLimit = room > 0 ? static_cast<uint64_t>(room) : 0;
  }
  BuiltinExtractionResult extracted =
      extractArchive(archive.get(), unpacking.archiveName, unpacking.destination, byteLimit);
  if (unpackedBytes != nullptr) *unpackedBytes = extracted.writtenBytes;
  if (extracted.status.ok()) return base::Status::success();
  if (extracted.overLimit && measured)
    return withCauses({base::moreThanDeclaredMessage(unpacking.archiveName,
                                                     extent.declaredBytes)});
  if (extracted.noRoom || extracted.overLimit)
    return withCauses({base::noRoomMessage(unpacking.roomDirectory, 0,
                                           freeBytesAt(unpacking.destination).value_or(0),
                                           unpacking.roomAdvice)});
  return withCauses(extracted.status.lines());
}

}  // namespace env
