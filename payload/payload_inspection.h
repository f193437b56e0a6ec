// An installer's payload, read back from the program file. pack-installer
// --inspect inflates every entry, checks it against every record that
// describes it and reports what the installer would find; the installer
// itself reads it the same way as it writes every entry out.
//
// The reader never holds an entry in memory, except the small text entries
// (the URL and the public key, each bounded), so a 1 GiB bundle costs no
// more memory than a small one. It trusts nothing in the file: every offset
// and size is checked before it is used, which makes it fit for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_handles.h"
#include "base/escaped_text.h"
#include "base/status.h"
#include "signing/public_key.h"

namespace payload {

struct InspectedEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  // As unzip restores them: the permission bits a Unix maker recorded
  // (0644 from any other), and the modification time of the Info-ZIP
  // extended timestamp, else of the DOS fields read as local time.
  uint32_t mode = 0644;
  int64_t mtime = 0;
};

struct PayloadReport {
  uint64_t imageLength = 0;
  std::vector<InspectedEntry> entries;  // in central directory order
  std::string url;  // the line of installAgentURL.txt the installer reads
  std::optional<signing::KeyId> publicKeyId;
  bool shippedAgent = false;
};

// Our installers carry a handful of entries; a central directory larger
// than this is not one of ours, and reading it would cost memory.
inline constexpr size_t kMaxCentralDirectorySize = 1 << 20;
// The installer reads its URL file's first line; longer files are damage.
inline constexpr size_t kMaxUrlFileSize = 64 << 10;

// What the central directory promises, without reading any entry's data.
struct PayloadDirectory {
  uint64_t imageLength = 0;
  std::vector<InspectedEntry> entries;  // in central directory order
};

// Opens `path` for inspection. A failure here is the caller's mistake (no
// such file, a directory), not a damaged installer.
base::Status openProgramFile(const std::string& path, base::Fd* fd);

// Reads the whole file at `fd` (from offset 0; the position is not used).
// `what` names it in messages, e.g. "installer ./my-installer". A failure
// is one line naming the entry, where there is one, and the fault.
base::Status inspectPayload(int fd, std::string_view what, PayloadReport* report);

// Where the entries go as the payload is read: each entry begins, its data
// follows as it is inflated (before its CRC-32 and sizes are checked), and
// it finishes once its data and every record about it are checked. A
// failure of the writer's ends the reading with it.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual base::Status begin(const InspectedEntry& entry) = 0;
  virtual base::Status write(const unsigned char* data, size_t size) = 0;
  virtual base::Status finish() = 0;
};

// inspectPayload, handing every entry to `writer` as well.
base::Status readPayload(int fd, std::string_view what, EntryWriter& writer,
                         PayloadReport* report);

// The end record and central directory of the file at `fd`: enough to
// know every entry's name and size, and a fault when they are not sound.
// Failures are worded as inspectPayload words them.
base::Status readPayloadDirectory(int fd, std::string_view what, PayloadDirectory* directory);

// An archive the packer is given, checked before it ships in an installer
// rather than met by every user. kStructure: a ZIP archive's end record,
// central directory and each entry's local header, as any reader needs
// them (the bundle: the agent reads it, with the methods it knows).
// kEntries: also every entry as the installer's unzip will unpack it
// (stored or deflated, not encrypted, its CRC-32 right) and an `install`
// script at the top (the agent archive).
enum class ArchiveCheck { kStructure, kEntries };
// A bundle's central directory may be long; beyond this it is not a
// package but a mistake, and reading it would cost memory.
inline constexpr size_t kMaxArchiveDirectorySize = 64 << 20;
base::Status checkArchive(int fd, std::string_view what, ArchiveCheck depth);

// What an archive declares it unpacks to, from its end record and central
// directory alone: known before anything is written.
struct ArchiveExtent {
  uint64_t entries = 0;
  uint64_t declaredBytes = 0;  // the sum of the entries' sizes; 0 past the limit
};
// Reads the extent of the archive at `fd`; a directory of more than
// `entryLimit` entries is not read (its declared bytes stay 0). Fails, as
// checkArchive words it, when the records are not sound.
base::Status measureArchive(int fd, std::string_view what, uint64_t entryLimit,
                            ArchiveExtent* extent);

// The report, one "name: value" fact per line, each ending in '\n'.
std::string reportText(const PayloadReport& report);

}  // namespace payload
