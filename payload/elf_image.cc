/*
 * Checks that an open file is an x86-64 ELF64 executable, works out where its image ends, and
 * reads the version text from a note section that marks the project's own stub. Headers are read
 * into byte buffers and decoded field by field, with offsets and sizes compared against the file,
 * the image or the buffer they point into. The check helpers return an empty string when all is
 * well and otherwise a reason, which becomes part of the Status message. readStubVersion does not
 * repeat the identity and entry size checks, so it expects a file that readElfImageLength has
 * already accepted.
 */
#include "payload/elf_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/escaped_text.h"
#include "base/file_reading.h"
#include "base/stub_note.h"
#include "payload/little_endian.h"

// ELF64 header (64 bytes), all fields little-endian for ELFDATA2LSB:
//   0 e_ident[16]: 7f 'E' 'L' 'F', [4] class (2 = 64-bit), [5] data (1 = LSB)
//  16 e_type u16   18 e_machine u16   20 e_version u32   24 e_entry u64
//  32 e_phoff u64  40 e_shoff u64     48 e_flags u32     52 e_ehsize u16
//  54 e_phentsize u16  56 e_phnum u16  58 e_shentsize u16  60 e_shnum u16
//  62 e_shstrndx u16
// Program header (56 bytes): 8 p_offset u64, 32 p_filesz u64.
// Section header (64 bytes): 4 sh_type u32, 24 sh_offset u64, 32 sh_size u64.

namespace payload {

using base::Status;
namespace {

constexpr size_t kElfHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr size_t kSectionHeaderSize = 64;
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfDataLittleEndian = 1;
constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfTypeDyn = 3;
constexpr uint16_t kElfMachineX86_64 = 62;
constexpr uint32_t kSectionTypeNoBits = 8;

// Where a header table lies, as the ELF header states it; the values are unchecked until they have
// been compared with the expected entry size and the file's length.
struct TableInfo {
  uint64_t offset;
  uint16_t entrySize;
  uint16_t count;
};

Status notExecutable(std::string_view what, const std::string& reason) {
  std::string message(what);
  message += " is not an x86-64 ELF64 executable: " + reason;
  return Status::failure(std::move(message));
}

// Fills `out` with exactly `size` bytes or fails; after a failure its contents must not be used.
// The buffer is allocated before the read, so callers bound sizes taken from the file first.
Status readExactly(int fd, uint64_t offset, size_t size, std::string_view what,
                   Bytes* out) {
  out->resize(size);
  const ssize_t n = base::readFully(fd, out->data(), size, static_cast<off_t>(offset));
  if (n < 0) return Status::fromErrno("read", what, errno);
  // Reaching the end of the file early is no system error and leaves no errno to report, so EIO is
  // given for it.
  if (static_cast<size_t>(n) < size) return Status::fromErrno("read", what, EIO);
  return Status::success();
}

// Needs the full 64-byte header and returns an empty string if it is acceptable. Class and byte
// order are checked first, because the offsets and the little-endian reads below hold only for
// 64-bit LSB files.
std::string checkIdentity(const unsigned char* header) {
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' ||
      header[3] != 'F')
    return "no ELF magic number";
  if (header[4] != kElfClass64)
    return "ELF class " + std::to_string(header[4]) + ", not 64-bit";
  if (header[5] != kElfDataLittleEndian) return "not little-endian";
  uint16_t machine = get16(header + 18);
  if (machine != kElfMachineX86_64)
    return "machine " + std::to_string(machine) + ", not x86-64 (62)";
  uint16_t type = get16(header + 16);
  // Position-independent executables carry the type DYN, so both types must be let through.
  if (type != kElfTypeExec && type != kElfTypeDyn)
    return "ELF type " + std::to_string(type) +
           ", neither an executable nor a position-independent executable";
  return "";
}

// Bytes [offset, offset + size) must lie inside [0, limit); written to be
// immune to overflow from hostile 64-bit fields.
bool fitsWithin(uint64_t offset, uint64_t size, uint64_t limit) {
  // The first test keeps the subtraction from wrapping. With offset 100, size 2^64 - 50 and limit
  // 1000, offset + size would wrap to 50 and seem to fit; here the size is compared with 900 and
  // refused.
  return offset <= limit && size <= limit - offset;
}

// `table` must hold `count` entries of 56 bytes; checkTable makes sure of that before it calls
// this.
std::string checkSegments(const Bytes& table, uint16_t count,
                          uint64_t imageLength) {
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* entry = table.data() + i * kProgramHeaderSize;
    uint64_t offset = get64(entry + 8);
    // This is the size in the file, not in memory: a segment may take more memory than it has
    // bytes in the file, and only the latter must lie inside the image.
    uint64_t fileSize = get64(entry + 32);
    if (!fitsWithin(offset, fileSize, imageLength))
      return "segment " + std::to_string(i) + " lies past the image end (" +
             std::to_string(imageLength) + " bytes)";
  }
  return "";
}

std::string checkSections(const Bytes& table, uint16_t count,
                          uint64_t imageLength) {
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* entry = table.data() + i * kSectionHeaderSize;
    // Such a section, .bss for example, takes up no bytes in the file, so its size may reach past
    // the image end without anything being cut off.
    if (get32(entry + 4) == kSectionTypeNoBits) continue;
    uint64_t offset = get64(entry + 24);
    uint64_t size = get64(entry + 32);
    if (!fitsWithin(offset, size, imageLength))
      return "section " + std::to_string(i) + " lies past the image end (" +
             std::to_string(imageLength) + " bytes)";
  }
  return "";
}

// Reads a header table and hands it to `check`; an empty result means fine.
template <typename Check>
Status checkTable(int fd, std::string_view what, const TableInfo& table,
                  size_t expectedEntrySize, uint64_t imageLength,
                  const char* name, Check check) {
  // A file may have no such table; its offset and entry size then mean nothing and are not looked
  // at.
  if (table.count == 0) return Status::success();
  // The checks step through the table by a fixed entry size, so any other size would make them
  // read fields from the wrong places.
  if (table.entrySize != expectedEntrySize)
    return notExecutable(what, std::string(name) + " entry size " +
                                   std::to_string(table.entrySize));
  uint64_t size = uint64_t{table.count} * table.entrySize;
  // Comes before the read, so the table is known to lie inside the image. With a 16-bit count and
  // 64-byte entries the buffer stays below 4 MiB.
  if (!fitsWithin(table.offset, size, imageLength))
    return notExecutable(what, std::string(name) + " lies past the image end");
  Bytes bytes;
  Status read = readExactly(fd, table.offset, size, what, &bytes);
  if (!read.ok()) return read;
  std::string problem = check(bytes, table.count, imageLength);
  return problem.empty() ? Status::success() : notExecutable(what, problem);
}

constexpr uint32_t kSegmentTypeInterpreter = 3;
// A mark is a few dozen bytes; anything much larger is not ours.
constexpr uint64_t kMaxNoteSize = 4096;
// Bounds the allocation for a section name table, whose size comes from the file.
constexpr uint64_t kMaxNameTableSize = 1 << 20;

// `name` is not text but an offset into the section name table.
struct SectionInfo {
  uint32_t name = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Does not check `index`: the caller must keep it below the number of entries in `table`.
SectionInfo sectionAt(const Bytes& table, size_t index) {
  const unsigned char* entry = table.data() + index * kSectionHeaderSize;
  return SectionInfo{get32(entry), get64(entry + 24), get64(entry + 32)};
}

// What a program without our mark is, in a few words for the vendor.
std::string describeProgram(int fd, std::string_view what, const Bytes& header) {
  std::string kind = get16(&header[16]) == kElfTypeDyn ? "position-independent " : "";
  TableInfo segments{get64(&header[32]), get16(&header[54]), get16(&header[56])};
  Bytes table;
  // This only words an error message, so a failed read is not reported: the function goes on to
  // its last line.
  if (segments.entrySize == kProgramHeaderSize && segments.count > 0 &&
      readExactly(fd, segments.offset, size_t{segments.count} * kProgramHeaderSize, what, &table)
          .ok()) {
    for (uint16_t i = 0; i < segments.count; ++i) {
      const unsigned char* entry = table.data() + i * kProgramHeaderSize;
      if (get32(entry) != kSegmentTypeInterpreter) continue;
      const uint64_t size = get64(entry + 32);
      Bytes interpreter;
      // The size comes from the file, so it is bounded before a buffer of that size is made.
      if (size == 0 || size > 4096 || !readExactly(fd, get64(entry + 8), size, what, &interpreter).ok())
        break;
      std::string path(interpreter.begin(), interpreter.end());
      // The path is stored with a closing NUL, which must not get into the message. For 11 bytes
      // ending in NUL, find gives 10 and the path is cut to 10; without a NUL, find gives npos and
      // min keeps the full length.
      path.resize(std::min(path.size(), path.find('\0')));
      std::string description = "another x86-64 " + kind;
      description += "program, dynamically linked (interpreter ";
      // Read from the file: shown escaped, on one line.
      description += base::escapeControlCharacters(path);
      description += ")";
      return description;
    }
  }
  return "another x86-64 " + kind + "program, statically linked";
}

}  // namespace

// Looks through the sections for the one with the stub note's name and takes the version from its
// descriptor. The first section of that name decides: it either yields the version or ends the
// search. `version` is set only on success.
Status readStubVersion(int fd, std::string_view what, std::string* version) {
  Bytes header;
  Status read = readExactly(fd, 0, kElfHeaderSize, what, &header);
  if (!read.ok()) return read;
  const TableInfo sections{get64(&header[40]), get16(&header[58]), get16(&header[60])};
  const uint16_t namesIndex = get16(&header[62]);
  Bytes table;
  // Takes entries to be 64 bytes without looking at the stated size, which is why the file must
  // have passed readElfImageLength.
  read = readExactly(fd, sections.offset, size_t{sections.count} * kSectionHeaderSize, what,
                     &table);
  if (!read.ok()) return read;
  // Holds the reason for the failure message at the end. It changes to "damaged" once a section of
  // the right name is found, so that each later break reports a bad mark and not a missing one.
  std::string problem = "it carries no " + std::string(base::kStubNoteSection) + " mark";
  // The index comes from the file and may point past the table; then no section can be identified
  // by name.
  if (namesIndex < sections.count) {
    const SectionInfo names = sectionAt(table, namesIndex);
    Bytes nameTable;
    if (names.size <= kMaxNameTableSize &&
        readExactly(fd, names.offset, static_cast<size_t>(names.size), what, &nameTable).ok()) {
      for (uint16_t i = 0; i < sections.count; ++i) {
        const SectionInfo section = sectionAt(table, i);
        // A name offset outside the table would make the pointer below invalid; such a section is
        // passed over and the search goes on.
        if (section.name >= nameTable.size()) continue;
        const char* name = reinterpret_cast<const char*>(nameTable.data()) + section.name;
        const size_t room = nameTable.size() - section.name;
        // The length is limited to what is left of the table, as the last name might lack its
        // closing NUL.
        if (std::string(name, strnlen(name, room)) != base::kStubNoteSection) continue;
        problem = "its " + std::string(base::kStubNoteSection) + " mark is damaged";
        Bytes note;
        // A note starts with three 32-bit words, owner size, descriptor size and type, so fewer
        // than 12 bytes cannot hold one.
        if (section.size < 12 || section.size > kMaxNoteSize ||
            !readExactly(fd, section.offset, static_cast<size_t>(section.size), what, &note).ok())
          break;
        const uint32_t ownerSize = get32(note.data());
        const uint32_t descriptorSize = get32(note.data() + 4);
        // The owner name is padded to a multiple of 4: sizes 5 to 8 all put the descriptor at 12 +
        // 8 = 20. The sum is done in 64 bits because an owner size near 2^32 would wrap in 32.
        const uint64_t descriptorAt = 12 + (uint64_t{ownerSize} + 3) / 4 * 4;
        // The order counts: the owner's size and its fit inside the note are settled before memcmp
        // reads that many bytes. The last test does the same for the descriptor before its text is
        // read.
        if (ownerSize != sizeof base::kStubNoteOwner || 12 + uint64_t{ownerSize} > note.size() ||
            get32(note.data() + 8) != base::kStubNoteType ||
            std::memcmp(note.data() + 12, base::kStubNoteOwner, ownerSize) != 0 ||
            descriptorSize == 0 || descriptorAt + descriptorSize > note.size())
          break;
        // The text ends at its first NUL or, if it has none, at the end of the descriptor.
        const char* text = reinterpret_cast<const char*>(note.data() + descriptorAt);
        *version = std::string(text, strnlen(text, descriptorSize));
        return Status::success();
      }
    }
  }
  return Status::failure(std::string(what) +
                         " is not the bootstrap-installer program of this project: " + problem +
                         "; it is " + describeProgram(fd, what, header));
}

// Takes the end of the section header table as the end of the image, then requires segments and
// sections to lie before it. Bytes after that point are allowed and not counted. `length` is set
// only when all checks pass.
Status readElfImageLength(int fd, std::string_view what, uint64_t* length) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return Status::fromErrno("read", what, errno);
  uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  // Tested first so that a tiny file gets a message about its length instead of a read error.
  if (fileSize < kElfHeaderSize)
    return notExecutable(what, "only " + std::to_string(fileSize) +
                                   " bytes, too short for an ELF header");
  Bytes header;
  Status read = readExactly(fd, 0, kElfHeaderSize, what, &header);
  if (!read.ok()) return read;
  std::string problem = checkIdentity(header.data());
  if (!problem.empty()) return notExecutable(what, problem);

  TableInfo sections{get64(&header[40]), get16(&header[58]),
                     get16(&header[60])};
  // Without this table there is nothing to measure the image by, so a file stripped of it is
  // refused even if it could run.
  if (sections.offset == 0 || sections.count == 0)
    return notExecutable(what, "no section header table");
  if (sections.entrySize != kSectionHeaderSize)
    return notExecutable(what, "section header entry size " +
                                   std::to_string(sections.entrySize));
  uint64_t tableSize = uint64_t{sections.count} * sections.entrySize;
  // Once this holds, the sum below cannot overflow or exceed the file's size.
  if (!fitsWithin(sections.offset, tableSize, fileSize))
    return notExecutable(what, "truncated: the section header table ends past "
                               "the file's " + std::to_string(fileSize) +
                               " bytes");
  // For example, a table at offset 10000 with 30 entries of 64 bytes gives 10000 + 1920 = 11920.
  uint64_t imageLength = sections.offset + tableSize;

  TableInfo segments{get64(&header[32]), get16(&header[54]),
                     get16(&header[56])};
  // The limit is the image length, not the file size: a segment that reached into bytes after the
  // image would otherwise pass, and a copy of `length` bytes would lack part of it.
  Status checked = checkTable(fd, what, segments, kProgramHeaderSize,
                              imageLength, "program header table",
                              checkSegments);
  if (!checked.ok()) return checked;
  // The table's own position and entry size have been checked above; what this adds is the check
  // of each section's contents.
  checked = checkTable(fd, what, sections, kSectionHeaderSize, imageLength,
                       "section header table", checkSections);
  if (!checked.ok()) return checked;
  *length = imageLength;
  return Status::success();
}

}  // namespace payload
