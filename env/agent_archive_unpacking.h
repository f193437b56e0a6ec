// Unpacking an install agent archive, by the program's own extraction
// (env/builtin_extraction.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace env {

struct AgentUnpacking {
  std::string archivePath;
  // The archive as the user knows it, in the lines: its URL (shown without
  // credentials), or the shipped file's name.
  std::string archiveName;
  std::string destination;
  // The directory a full-disk line names, and what it advises.
  std::string roomDirectory;
  std::string roomAdvice;
};

// Extracts the archive into `destination`; `*unpackedBytes` (when given)
// is the data it wrote. A failure's lines say what was wrong (an archive
// that cannot be opened, and why; a full disk names `roomDirectory` and its
// free space), then "Failed to unzip the install agent".
base::Status unpackAgentArchive(const AgentUnpacking& unpacking,
                                uint64_t* unpackedBytes = nullptr);

}  // namespace env
