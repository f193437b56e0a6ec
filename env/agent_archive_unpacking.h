// Unpacking an install agent archive with the external unzip tool.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

struct AgentUnpacking {
  std::string archivePath;
  // The archive as the user knows it, in unzip's lines: its URL, or the
  // shipped file's name.
  std::string archiveName;
  std::string destination;
  // The destination as the user knows it, in unzip's lines.
  std::string destinationName;
  // The directory a full-disk line names, and what it advises.
  std::string roomDirectory;
  std::string roomAdvice;
};

// `unzip -qq -o <archive> -d <destination>`; success when it ended with
// status 0. Without unzip on PATH, or once the run extracts by itself
// (env/builtin_extraction.h), the program's own extraction instead. An
// archive that cannot be opened fails without words of its own; a failed
// unpacking's lines come first (unzip's, or the program's own), then a
// full disk when that was the cause, and always that the unzip failed.
base::Status unpackAgentArchive(const AgentUnpacking& unpacking);

}  // namespace env
