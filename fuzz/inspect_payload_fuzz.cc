// `pack-installer --inspect` reads files that may be anything: a damaged
// download, another tool's ZIP, something made to hurt. Whatever it is, the
// reader answers with a report or one line naming the fault, and a report
// it gives is self-consistent.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "payload/payload_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file("inspected-installer");
  file.fill(data, size);
  // The same bytes as an archive the packer is given: a verdict, never a
  // read outside the file.
  for (const auto depth : {payload::ArchiveCheck::kStructure, payload::ArchiveCheck::kEntries}) {
    const base::Status archive = payload::checkArchive(file.fd(), "archive", depth);
    fuzz::require(archive.ok() || archive.message().find('\n') == std::string::npos,
                  "an archive fault not named in one line");
  }
  payload::PayloadReport report;
  const base::Status status = payload::inspectPayload(file.fd(), "installer", &report);
  if (!status.ok()) {
    fuzz::require(!status.message().empty() &&
                      status.message().find('\n') == std::string::npos,
                  "a fault not named in one line");
    return 0;
  }
  fuzz::require(report.imageLength <= size, "an image longer than the file");
  fuzz::require(!report.entries.empty(), "an intact installer without entries");
  for (const payload::InspectedEntry& entry : report.entries)
    fuzz::require(entry.compressedSize <= size, "an entry larger than the file");
  const std::string text = payload::reportText(report);
  fuzz::require(text.starts_with("image-length: "), "a report without its first fact");
  return 0;
}
