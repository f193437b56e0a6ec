/*
 * Builds a ZIP archive in memory and writes it out in one go. For each entry, the local header and
 * content go into one buffer while the matching central directory record collects in another. The
 * directory is then appended, followed by the end record that locates it.
 */
#include "tests/support/zip_archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>

#include "tests/support/test_server.h"

namespace testsupport {
namespace {

// Emits the low byte first whatever the host's byte order: 0x5021 becomes 21 50. Higher bits are
// dropped.
void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

// Sizes and offsets must fit in 32 bits, and name lengths and the entry count in 16. An empty list
// yields just the end record.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  constexpr uint32_t kMadeByUnix = 0x031e, kNeeded = 10, kDosDate = 0x5021;  // 2020-01-01
  std::string archive, directory;
  for (const ZipEntry& entry : entries) {
    const bool isDirectory = !entry.name.empty() && entry.name.back() == '/';
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
              static_cast<uInt>(entry.content.size())));
    const auto size = static_cast<uint32_t>(entry.content.size());
    // Must be taken before the header is appended. After a first entry "install" with 10 bytes of
    // content, the next offset is 30 + 7 + 10 = 47.
    const auto offset = static_cast<uint32_t>(archive.size());
    const auto nameLength = static_cast<uint32_t>(entry.name.size());
    put32(archive, 0x04034b50);
    put16(archive, kNeeded);
    put16(archive, 0);  // flags
    put16(archive, 0);  // stored
    put16(archive, 0);  // time
    put16(archive, kDosDate);
    put32(archive, crc);
    // Compressed and uncompressed sizes are equal because the content is stored.
    put32(archive, size);
    put32(archive, size);
    put16(archive, nameLength);
    put16(archive, 0);
    archive += entry.name;
    archive += entry.content;

    const uint32_t type = isDirectory ? S_IFDIR : S_IFREG;
    put32(directory, 0x02014b50);
    put16(directory, kMadeByUnix);
    put16(directory, kNeeded);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, nameLength);
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The Unix mode goes in the upper half and the DOS directory flag in the lower: a 0755 file
    // gives 0x81ed0000, a 0755 directory 0x41ed0010.
    put32(directory, ((type | entry.mode) << 16) | (isDirectory ? 0x10u : 0u));
    put32(directory, offset);
    directory += entry.name;
  }
  // Taken before the directory is appended, so it marks where the directory starts.
  const auto directoryOffset = static_cast<uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint32_t>(entries.size()));
  put16(archive, static_cast<uint32_t>(entries.size()));
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);
  writeFile(path, archive);
}

// The script comes first with mode 0755; the others follow in their given order with their own
// modes, and duplicate names are not merged.
void writeAgentZip(const std::filesystem::path& path, const std::string& script,
                   const std::vector<ZipEntry>& others) {
  std::vector<ZipEntry> entries = {{"install", script, 0755}};
  entries.insert(entries.end(), others.begin(), others.end());
  writeZip(path, entries);
}

}  // namespace testsupport
