#include "payload/payload_inspection.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "base/payload_layout.h"
#include "payload/crc32.h"
#include "payload/elf_image.h"
#include "payload/little_endian.h"
#include "base/file_reading.h"
#include "payload/zip_records.h"

// A program file, as the installer's own unzip reads it. Every field is
// little-endian; archive offsets count from L, the archive's first byte.
//
//   [0, L)   the stub's ELF image; L = e_shoff + e_shnum * e_shentsize
//   per entry, from archive offset 0 on:
//            local header (30 bytes)
//              0 signature 04034b50   4 version needed   6 flags
//              8 method   10 DOS time  12 DOS date      14 CRC-32
//             18 compressed size      22 size           26 name length
//             28 extra length
//            name, extra fields, data (stored, or raw deflate),
//            with flag bit 3 a data descriptor: [08074b50] CRC-32,
//            compressed size, size (16 bytes, or 12 without the signature)
//   central directory, one header per entry (46 bytes)
//              0 signature 02014b50   4 made by   6 version needed
//              8 flags    10 method   12 DOS time  14 DOS date
//             16 CRC-32   20 compressed size      24 size
//             28 name length  30 extra length  32 comment length
//             34 disk     36 internal attributes  38 external attributes
//             42 local header offset
//            followed by name, extra fields, comment
//   end record (22 bytes), the last thing in the file bar its comment
//              0 signature 06054b50   4 this disk   6 directory's disk
//              8 entries on this disk 10 entries    12 directory size
//             16 directory offset     20 comment length
//
// ZIP64, where a count, size or offset does not fit its field (which then
// holds 0xffff or 0xffffffff):
//   local and central headers: an extra field of tag 0001 with the 64-bit
//            values of the fields so marked, in the order size, compressed
//            size, local header offset (the local one: both sizes); its
//            data descriptor then holds 64-bit sizes (24 or 20 bytes)
//   after the central directory: the ZIP64 end record (56 bytes and any
//            extensible data)
//              0 signature 06064b50   4 size of the rest (8)  12 made by
//             14 version needed       16 this disk  20 directory's disk
//             24 entries on this disk 32 entries    40 directory size
//             48 directory offset
//            then its locator (20 bytes), right before the end record
//              0 signature 07064b50   4 disk        8 ZIP64 end record's
//             offset                 16 disks
//
// unzip finds the end record by searching backwards and computes where the
// archive starts from the directory's offset and size; the installer works
// only when that start is the end of the ELF image.

namespace payload {

using base::escapeControlCharacters;
using base::Status;
namespace {

namespace local {
constexpr size_t kFlags = 6, kMethod = 8, kCrc = 14, kCompressedSize = 18,
                 kSize = 22, kNameLength = 26, kExtraLength = 28;
constexpr size_t kRecordSize = 30;
static_assert(kExtraLength + 2 == kRecordSize);
}  // namespace local

namespace central {
constexpr size_t kVersionMadeBy = 4, kFlags = 8, kMethod = 10, kTime = 12, kDate = 14, kCrc = 16,
                 kCompressedSize = 20, kSize = 24, kNameLength = 28,
                 kExtraLength = 30, kCommentLength = 32,
                 kExternalAttributes = 38, kLocalOffset = 42;
constexpr size_t kRecordSize = 46;
static_assert(kLocalOffset + 4 == kRecordSize);
}  // namespace central

namespace end {
constexpr size_t kDisk = 4, kDirectoryDisk = 6, kEntriesHere = 8,
                 kEntries = 10, kDirectorySize = 12, kDirectoryOffset = 16,
                 kCommentLength = 20;
constexpr size_t kRecordSize = 22;
static_assert(kCommentLength + 2 == kRecordSize);
constexpr size_t kMaxCommentLength = 0xffff;
}  // namespace end

namespace end64 {
constexpr size_t kRestSize = 4, kDisk = 16, kDirectoryDisk = 20, kEntriesHere = 24,
                 kEntries = 32, kDirectorySize = 40, kDirectoryOffset = 48;
constexpr size_t kRecordSize = 56;
static_assert(kDirectoryOffset + 8 == kRecordSize);
// The rest of the record, counted from after the size field.
constexpr uint64_t kPlainRestSize = kRecordSize - 12;
}  // namespace end64

namespace locator {
constexpr size_t kDisk = 4, kEndRecordOffset = 8, kDisks = 16;
constexpr size_t kRecordSize = 20;
static_assert(kDisks + 4 == kRecordSize);
}  // namespace locator

constexpr size_t kDescriptorSize = 16;
constexpr size_t kUnsignedDescriptorSize = 12;
constexpr size_t kZip64DescriptorSize = 24;
constexpr size_t kUnsignedZip64DescriptorSize = 20;
// Large enough that a 1 GiB bundle is read in few system calls, small
// enough to keep the reader's memory flat and modest.
constexpr size_t kBufferSize = 256 << 10;
// How far back deflate refers: what zlib needs of the output before the
// first block it inflates.
constexpr size_t kDeflateWindow = 32 << 10;

std::string byteCount(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Made on Unix (the high byte of "version made by" is 3) with a file type of
// symbolic link in the high half of the external attributes.
bool isUnixSymbolicLink(uint16_t versionMadeBy, uint32_t externalAttributes) {
  constexpr uint16_t kHostUnix = 3;
  constexpr uint32_t kTypeMask = 0170000, kTypeSymbolicLink = 0120000;
  return (versionMadeBy >> 8) == kHostUnix &&
         ((externalAttributes >> 16) & kTypeMask) == kTypeSymbolicLink;
}

// Two records of one entry that disagree, as the vendor reads it: "its
// local header gives size 5, the central directory 6".
std::string disagreement(std::string_view record, std::string_view field,
                         const std::string& given, std::string_view other,
                         const std::string& expected) {
  return "its " + std::string(record) + " gives " + std::string(field) + " " + given + ", " +
         std::string(other) + " " + expected;
}

std::string hex32(uint32_t value) {
  char text[9];
  // Eight digits and the terminator always fit.
  (void)std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

struct EndRecord {
  uint64_t fileOffset = 0;
  // Where the central directory must end: at the ZIP64 end record when
  // there is one, else at this record.
  uint64_t directoryEnd = 0;
  uint64_t entries = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
};

struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
  uint32_t mode = 0644;
  int64_t mtime = 0;
  bool symbolicLink = false;

  InspectedEntry inspected() const {
    return InspectedEntry{name, size, compressedSize, crc, mode, mtime};
  }
};

// The DOS fields: a time of day without a zone, which unzip takes as local
// time.
int64_t dosTime(uint16_t time, uint16_t date) {
  struct tm parts {};
  parts.tm_year = ((date >> 9) & 0x7f) + 80;
  parts.tm_mon = ((date >> 5) & 0x0f) - 1;
  parts.tm_mday = date & 0x1f;
  parts.tm_hour = (time >> 11) & 0x1f;
  parts.tm_min = (time >> 5) & 0x3f;
  parts.tm_sec = (time & 0x1f) * 2;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parts));
}

// The modification time of an Info-ZIP extended timestamp (tag 5455: a
// flags byte, bit 0 for a 32-bit Unix time that follows), if the extra
// fields carry one.
std::optional<int64_t> extendedTimestamp(const unsigned char* extra, size_t length) {
  constexpr uint16_t kTag = 0x5455;
  for (size_t pos = 0; length - pos >= 4;) {
    const size_t size = get16(extra + pos + 2);
    if (length - pos - 4 < size) return std::nullopt;
    if (get16(extra + pos) == kTag && size >= 5 && (extra[pos + 4] & 1) != 0)
      return static_cast<int64_t>(get32(extra + pos + 5));
    pos += 4 + size;
  }
  return std::nullopt;
}

// The 64-bit values a ZIP64 extra field gives for the fields that hold the
// marker, in APPNOTE's order; the others keep their values. False when the
// field is missing or too short for them.
bool readZip64Values(const unsigned char* extra, size_t length,
                     std::initializer_list<uint64_t*> marked) {
  for (size_t pos = 0; length - pos >= 4;) {
    const uint16_t tag = get16(extra + pos);
    const size_t size = get16(extra + pos + 2);
    if (length - pos - 4 < size) return false;
    if (tag == kZip64ExtraTag) {
      const unsigned char* value = extra + pos + 4;
      size_t left = size;
      for (uint64_t* field : marked) {
        if (*field != kZip64Marker32) continue;
        if (left < 8) return false;
        *field = get64(value);
        value += 8;
        left -= 8;
      }
      return true;
    }
    pos += 4 + size;
  }
  return std::none_of(marked.begin(), marked.end(),
                      [](const uint64_t* field) { return *field == kZip64Marker32; });
}

bool hasExtraField(const Bytes& extra, uint16_t wanted) {
  for (size_t pos = 0; extra.size() - pos >= 4;) {
    const size_t size = get16(extra.data() + pos + 2);
    if (get16(extra.data() + pos) == wanted) return extra.size() - pos - 4 >= size;
    pos += 4 + std::min(size, extra.size() - pos - 4);
  }
  return false;
}

// What the data itself turned out to be.
struct DataSums {
  uint32_t crc = 0;
  uint64_t size = 0;
};

class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

class Inspector {
 public:
  Inspector(int fd, std::string_view what) : fd_(fd), what_(what) {}

  Status run(PayloadReport* report, EntryWriter* writer = nullptr);
  Status directory(PayloadDirectory* directory);
  // A plain ZIP archive, not an installer: no ELF image in front (bytes in
  // front are skipped as unzip skips them), any entries.
  Status runOnArchive(ArchiveCheck depth);
  Status archiveExtent(uint64_t entryLimit, ArchiveExtent* extent);
  // The end record of a plain archive (no program image in front).
  Status findArchiveEnd(EndRecord* record);

 private:
  Status fault(const std::string& text) const {
    return Status::failure(what_ + ": " + text);
  }
  Status entryFault(const std::string& name, const std::string& text) const {
    return fault("entry " + escapeControlCharacters(name) + ": " + text);
  }
  // File offset of an archive offset; callers have checked the range.
  uint64_t at(uint64_t archiveOffset) const {
    return imageLength_ + archiveOffset;
  }

  Status readAt(uint64_t offset, void* buffer, size_t size);
  Status readEntries(std::vector<CentralEntry>* entries);
  Status findEndRecord(EndRecord* record);
  Status readZip64EndRecord(EndRecord* record);
  Status readDirectory(const EndRecord& record,
                       std::vector<CentralEntry>* entries);
  Status checkEntry(const CentralEntry& entry, uint64_t previousEnd,
                    uint64_t* entryEnd, std::string* text, size_t textLimit,
                    EntryWriter* writer = nullptr);
  // `*zip64Sizes`: the local header gives its sizes in a ZIP64 extra
  // field, and so a data descriptor holds 64-bit sizes.
  Status checkLocalHeader(const CentralEntry& entry, uint64_t* dataStart, bool* zip64Sizes);
  Status streamData(const CentralEntry& entry, uint64_t dataStart,
                    DataSums* sums, std::string* text, size_t textLimit,
                    EntryWriter* writer);
  Status checkDescriptor(const CentralEntry& entry, uint64_t dataEnd,
                         const DataSums& sums, bool zip64Sizes, uint64_t* descriptorLength);

  int fd_;
  std::string what_;
  bool plainArchive_ = false;
  uint64_t fileSize_ = 0;
  uint64_t imageLength_ = 0;
  uint64_t directoryOffset_ = 0;
  std::vector<unsigned char> input_;
  std::vector<unsigned char> output_;
};

Status Inspector::readAt(uint64_t offset, void* buffer, size_t size) {
  const ssize_t n = base::readFully(fd_, buffer, size, static_cast<off_t>(offset));
  if (n < 0) return Status::fromErrno("read", what_, errno);
  if (static_cast<size_t>(n) < size)
    return Status::failure("cannot read " + what_ + ": the file shrank while being read");
  return Status::success();
}

Status Inspector::findEndRecord(EndRecord* record) {
  uint64_t payloadSize = fileSize_ - imageLength_;
  if (payloadSize == 0 && plainArchive_) return fault("not a ZIP archive: the file is empty");
  if (payloadSize == 0)
    return fault("no payload: the file ends where its ELF image ends (" +
                 std::to_string(imageLength_) + " bytes)");
  size_t window = static_cast<size_t>(std::min<uint64_t>(
      payloadSize, end::kRecordSize + end::kMaxCommentLength));
  Bytes tail(window);
  Status status = readAt(fileSize_ - window, tail.data(), window);
  if (!status.ok()) return status;
  // unzip takes the signature nearest the end, whatever its comment length
  // says. A record whose comment does not reach exactly to the end of the
  // file is a fault, not a reason to look further back: a second directory
  // hidden in a comment would make this report differ from what unzip
  // unpacks.
  for (size_t pos = window >= end::kRecordSize ? window - end::kRecordSize + 1 : 0;
       pos-- > 0;) {
    const unsigned char* p = tail.data() + pos;
    if (get32(p) != kEndRecordSignature) continue;
    if (get16(p + end::kCommentLength) != window - pos - end::kRecordSize)
      return fault("the last end record (at byte " +
                   std::to_string(fileSize_ - window + pos) +
                   ") has a comment length that does not reach the end of the file");
    if (get16(p + end::kDisk) != 0 || get16(p + end::kDirectoryDisk) != 0 ||
        get16(p + end::kEntriesHere) != get16(p + end::kEntries))
      return fault("the archive claims to span several disks");
    record->fileOffset = fileSize_ - window + pos;
    record->directoryEnd = record->fileOffset;
    record->entries = get16(p + end::kEntries);
    record->directorySize = get32(p + end::kDirectorySize);
    record->directoryOffset = get32(p + end::kDirectoryOffset);
    if (record->entries == kZip64Marker16 || record->directorySize == kZip64Marker32 ||
        record->directoryOffset == kZip64Marker32)
      return readZip64EndRecord(record);
    return Status::success();
  }
  if (plainArchive_) return fault("not a ZIP archive: it has no ZIP end record");
  return fault("no ZIP end record after the ELF image (" +
               std::to_string(imageLength_) +
               " bytes): the file is truncated or carries no payload");
}

Status Inspector::readZip64EndRecord(EndRecord* record) {
  // Its locator lies right in front of the end record, and the ZIP64 end
  // record itself, without extensible data as every writer makes it,
  // right in front of that.
  if (record->fileOffset < imageLength_ + locator::kRecordSize + end64::kRecordSize)
    return fault("the end record points to ZIP64 records, but there is no room for them");
  const uint64_t locatorAt = record->fileOffset - locator::kRecordSize;
  unsigned char found[locator::kRecordSize];
  Status status = readAt(locatorAt, found, sizeof found);
  if (!status.ok()) return status;
  if (get32(found) != kZip64LocatorSignature)
    return fault("the end record points to ZIP64 records, but no ZIP64 locator precedes it");
  if (get32(found + locator::kDisk) != 0 || get32(found + locator::kDisks) > 1)
    return fault("the archive claims to span several disks");
  const uint64_t recordAt = locatorAt - end64::kRecordSize;
  unsigned char zip64[end64::kRecordSize];
  status = readAt(recordAt, zip64, sizeof zip64);
  if (!status.ok()) return status;
  if (get32(zip64) != kZip64EndRecordSignature ||
      get64(zip64 + end64::kRestSize) != end64::kPlainRestSize)
    return fault("no ZIP64 end record right before its locator (at byte " +
                 std::to_string(recordAt) + ")");
  // The locator's offset counts from the archive's start: that start is
  // where the ELF image ends, as for every other offset.
  const uint64_t named = get64(found + locator::kEndRecordOffset);
  if (!plainArchive_ && named != recordAt - imageLength_)
    return fault("the ZIP64 locator puts the ZIP64 end record at archive offset " +
                 std::to_string(named) + ", but it lies at " +
                 std::to_string(recordAt - imageLength_));
  if (get32(zip64 + end64::kDisk) != 0 || get32(zip64 + end64::kDirectoryDisk) != 0 ||
      get64(zip64 + end64::kEntriesHere) != get64(zip64 + end64::kEntries))
    return fault("the archive claims to span several disks");
  // The ZIP64 values stand for the fields that hold the marker; the
  // others must agree with them.
  const uint64_t entries = get64(zip64 + end64::kEntries);
  const uint64_t size = get64(zip64 + end64::kDirectorySize);
  const uint64_t offset = get64(zip64 + end64::kDirectoryOffset);
  if ((record->entries != kZip64Marker16 && record->entries != entries) ||
      (record->directorySize != kZip64Marker32 && record->directorySize != size) ||
      (record->directoryOffset != kZip64Marker32 && record->directoryOffset != offset))
    return fault("the end record and the ZIP64 end record disagree about the central "
                 "directory");
  record->entries = entries;
  record->directorySize = size;
  record->directoryOffset = offset;
  record->directoryEnd = recordAt;
  return Status::success();
}

Status Inspector::readDirectory(const EndRecord& record,
                                std::vector<CentralEntry>* entries) {
  if (record.directoryOffset > record.directoryEnd ||
      record.directorySize > record.directoryEnd)
    return fault("the central directory (offset " + std::to_string(record.directoryOffset) +
                 ", " + std::to_string(record.directorySize) +
                 " bytes) would start before the file does");
  uint64_t spanned = record.directoryOffset + record.directorySize;
  uint64_t recordAt = record.directoryEnd - imageLength_;
  if (spanned > record.directoryEnd)
    return fault("the central directory (offset " +
                 std::to_string(record.directoryOffset) + ", " +
                 std::to_string(record.directorySize) +
                 " bytes) would start before the file does");
  // Bytes in front of an archive are skipped by unzip and by the readers
  // a package's agent uses; its offsets then count from its own start.
  if (plainArchive_) {
    imageLength_ = record.directoryEnd - spanned;
    recordAt = spanned;
  }
  if (spanned != recordAt)
    return fault("the archive starts at byte " +
                 std::to_string(record.fileOffset - spanned) +
                 " by its end record's offsets, but the ELF image ends at "
                 "byte " + std::to_string(imageLength_));
  if (record.directorySize >
      (plainArchive_ ? kMaxArchiveDirectorySize : kMaxCentralDirectorySize))
    return fault("the central directory is " +
                 std::to_string(record.directorySize) +
                 " bytes, more than " +
                 (plainArchive_ ? std::string("a package has") : "an installer's payload has") +
                 " (at most " +
                 std::to_string(plainArchive_ ? kMaxArchiveDirectorySize
                                              : kMaxCentralDirectorySize) +
                 ")");
  directoryOffset_ = record.directoryOffset;
  Bytes directory(record.directorySize);
  Status status = readAt(at(directoryOffset_), directory.data(),
                         directory.size());
  if (!status.ok()) return status;

  std::set<std::string> names;
  size_t pos = 0;
  for (uint64_t i = 0; i < record.entries; ++i) {
    std::string ordinal = "central directory record " + std::to_string(i + 1);
    if (directory.size() - pos < central::kRecordSize)
      return fault(ordinal + " runs past the end of the directory");
    const unsigned char* p = directory.data() + pos;
    if (get32(p) != kCentralHeaderSignature)
      return fault(ordinal + " has no central header signature");
    size_t variable = size_t{get16(p + central::kNameLength)} +
                      get16(p + central::kExtraLength) +
                      get16(p + central::kCommentLength);
    if (directory.size() - pos - central::kRecordSize < variable)
      return fault(ordinal + " runs past the end of the directory");
    CentralEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(p + central::kRecordSize),
                      get16(p + central::kNameLength));
    entry.flags = get16(p + central::kFlags);
    entry.method = get16(p + central::kMethod);
    entry.crc = get32(p + central::kCrc);
    entry.compressedSize = get32(p + central::kCompressedSize);
    entry.size = get32(p + central::kSize);
    entry.localOffset = get32(p + central::kLocalOffset);
    if (entry.name.empty()) return fault(ordinal + " has an empty name");
    const unsigned char* extra = p + central::kRecordSize + entry.name.size();
    const uint16_t extraLength = get16(p + central::kExtraLength);
    if (!readZip64Values(extra, extraLength,
                         {&entry.size, &entry.compressedSize, &entry.localOffset}))
      return entryFault(entry.name, "its central header marks sizes or its offset as "
                                    "ZIP64 values, but its ZIP64 extra field lacks them");
    constexpr uint16_t kHostUnix = 3;
    const uint32_t unixMode = (get32(p + central::kExternalAttributes) >> 16) & 07777;
    if ((get16(p + central::kVersionMadeBy) >> 8) == kHostUnix && unixMode != 0)
      entry.mode = unixMode;
    entry.mtime = extendedTimestamp(extra, extraLength)
                      .value_or(dosTime(get16(p + central::kTime), get16(p + central::kDate)));
    // What a plain archive holds is its maker's business; only its
    // records must be readable.
    if (!plainArchive_ && !names.insert(base::unpackedEntryName(entry.name)).second)
      return entryFault(entry.name, "unzip would write it over an earlier entry "
                                    "of the same name");
    entry.symbolicLink = isUnixSymbolicLink(get16(p + central::kVersionMadeBy),
                                            get32(p + central::kExternalAttributes));
    if (!plainArchive_ && entry.symbolicLink)
      return entryFault(entry.name, "it is a symbolic link, which unzip would "
                                    "create in place of a file");
    entries->push_back(std::move(entry));
    pos += central::kRecordSize + variable;
  }
  if (pos != directory.size())
    return fault("the central directory is " +
                 std::to_string(directory.size()) + " bytes, but its " +
                 std::to_string(record.entries) + " records take " +
                 std::to_string(pos));
  return Status::success();
}

Status Inspector::checkLocalHeader(const CentralEntry& entry, uint64_t* dataStart,
                                   bool* zip64Sizes) {
  const std::string& name = entry.name;
  if (directoryOffset_ < local::kRecordSize ||
      entry.localOffset > directoryOffset_ - local::kRecordSize)
    return entryFault(name, "its local header offset " +
                                std::to_string(entry.localOffset) +
                                " lies outside the entries' area (the central "
                                "directory starts at " +
                                std::to_string(directoryOffset_) + ")");
  unsigned char header[local::kRecordSize];
  Status status = readAt(at(entry.localOffset), header, sizeof header);
  if (!status.ok()) return status;
  if (get32(header) != kLocalHeaderSignature)
    return entryFault(name, "no local header at offset " +
                                std::to_string(entry.localOffset));
  uint16_t nameLength = get16(header + local::kNameLength);
  uint16_t extraLength = get16(header + local::kExtraLength);
  uint64_t nameAt = entry.localOffset + local::kRecordSize;
  uint64_t start = nameAt + nameLength + extraLength;
  if (start > directoryOffset_)
    return entryFault(name, "its local header runs into the central "
                            "directory");
  std::string localName(nameLength, '\0');
  status = readAt(at(nameAt), localName.data(), nameLength);
  if (!status.ok()) return status;
  Bytes extra(extraLength);
  status = readAt(at(nameAt + nameLength), extra.data(), extra.size());
  if (!status.ok()) return status;
  if (localName != name)
    return entryFault(name, "its local header names it '" +
                                escapeControlCharacters(localName) + "'");
  if (get16(header + local::kFlags) != entry.flags)
    return entryFault(name, "its local header's flags " +
                                std::to_string(get16(header + local::kFlags)) +
                                " differ from the central directory's " +
                                std::to_string(entry.flags));
  if (get16(header + local::kMethod) != entry.method)
    return entryFault(name, "its local header's compression method " +
                                std::to_string(get16(header + local::kMethod)) +
                                " differs from the central directory's " +
                                std::to_string(entry.method));
  // With a data descriptor the local header may leave the sums zero; what
  // it does give must still agree.
  bool deferred = (entry.flags & kFlagDataDescriptor) != 0;
  uint32_t crc = get32(header + local::kCrc);
  uint64_t compressed = get32(header + local::kCompressedSize);
  uint64_t size = get32(header + local::kSize);
  *zip64Sizes = hasExtraField(extra, kZip64ExtraTag);
  if (!readZip64Values(extra.data(), extra.size(), {&size, &compressed}))
    return entryFault(name, "its local header marks its sizes as ZIP64 values, but its "
                            "ZIP64 extra field lacks them");
  constexpr std::string_view kLocal = "local header", kCentral = "the central directory";
  if (crc != entry.crc && !(deferred && crc == 0))
    return entryFault(name, disagreement(kLocal, "CRC-32", hex32(crc), kCentral,
                                         hex32(entry.crc)));
  if (compressed != entry.compressedSize && !(deferred && compressed == 0))
    return entryFault(name, disagreement(kLocal, "compressed size", std::to_string(compressed),
                                         kCentral, std::to_string(entry.compressedSize)));
  if (size != entry.size && !(deferred && size == 0))
    return entryFault(name, disagreement(kLocal, "size", std::to_string(size), kCentral,
                                         std::to_string(entry.size)));
  *dataStart = start;
  return Status::success();
}

Status Inspector::streamData(const CentralEntry& entry, uint64_t dataStart,
                             DataSums* sums, std::string* text,
                             size_t textLimit, EntryWriter* writer) {
  const std::string& name = entry.name;
  auto accept = [&](const unsigned char* data, size_t count) -> Status {
    sums->crc = crc32Update(sums->crc, data, count);
    sums->size += count;
    // Stops a deflate bomb from keeping the reader busy for hours.
    if (sums->size > entry.size)
      return entryFault(name, "its data inflates to more than the " +
                                  std::to_string(entry.size) +
                                  " bytes the central directory gives");
    if (text != nullptr && text->size() < textLimit)
      text->append(reinterpret_cast<const char*>(data),
                   std::min(count, textLimit - text->size()));
    if (writer != nullptr) return writer->write(data, count);
    return Status::success();
  };

  uint64_t remaining = entry.compressedSize;
  uint64_t offset = dataStart;
  if (entry.method == kMethodStored) {
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize));
      Status status = readAt(at(offset), input_.data(), want);
      if (status.ok()) status = accept(input_.data(), want);
      if (!status.ok()) return status;
      offset += want;
      remaining -= want;
    }
    return Status::success();
  }

  // Deflate's stored blocks (what the packer writes for data that does
  // not compress: a 1 GiB bundle is little else) are passed on from the
  // read buffer as they lie in the file, sparing zlib's copy of every byte.
  // At the first block of another kind, zlib takes over for the rest of the
  // stream, given the output so far as its window. A stored block ends on a
  // byte boundary, so the next block's header starts a byte.
  size_t next = 0;    // input_[next, have) is read and not yet taken
  size_t have = 0;
  std::deque<std::pair<uint64_t, size_t>> recent;  // file spans of the last output
  size_t recentBytes = 0;
  // Moves what is left to the front and reads more behind it; `*added`
  // is 0 once the entry's data is all read.
  const auto fill = [&](size_t* added) -> Status {
    std::memmove(input_.data(), input_.data() + next, have - next);
    have -= next;
    next = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, input_.size() - have));
    Status status = readAt(at(offset), input_.data() + have, want);
    if (!status.ok()) return status;
    offset += want;
    remaining -= want;
    have += want;
    *added = want;
    return Status::success();
  };
  const auto cutShort = [&] {
    return entryFault(name, "its deflate data ends before the deflate stream does "
                            "(compressed size " + std::to_string(entry.compressedSize) + ")");
  };
  for (;;) {
    // The block's first byte tells its kind; a stored block's LEN and NLEN
    // follow it. A stream's other blocks may be as short as two bytes.
    constexpr size_t kStoredHeaderSize = 5;
    if (have - next < kStoredHeaderSize) {
      size_t added = 0;
      Status status = fill(&added);
      if (!status.ok()) return status;
      if (have == next) return cutShort();
    }
    const unsigned char header = input_[next];
    constexpr unsigned char kBlockType = 0x06, kFinalBlock = 0x01;
    if ((header & kBlockType) != 0) break;
    if (have - next < kStoredHeaderSize) return cutShort();
    const uint16_t length = get16(input_.data() + next + 1);
    if (get16(input_.data() + next + 3) != static_cast<uint16_t>(~length))
      return entryFault(name, "its deflate data is damaged (invalid stored block lengths)");
    next += kStoredHeaderSize;
    recent.emplace_back(at(offset) - (have - next), length);
    recentBytes += length;
    while (recentBytes - recent.front().second >= kDeflateWindow) {
      recentBytes -= recent.front().second;
      recent.pop_front();
    }
    for (size_t left = length; left > 0;) {
      if (next == have) {
        size_t added = 0;
        Status status = fill(&added);
        if (!status.ok()) return status;
        if (added == 0) return cutShort();
      }
      const size_t count = std::min(left, have - next);
      Status status = accept(input_.data() + next, count);
      if (!status.ok()) return status;
      next += count;
      left -= count;
    }
    if ((header & kFinalBlock) != 0) {
      const uint64_t unused = remaining + (have - next);
      if (unused != 0)
        return entryFault(name, "its deflate stream ends " + byteCount(unused) +
                                    " before its compressed size of " +
                                    std::to_string(entry.compressedSize));
      return Status::success();
    }
  }

  Inflater inflater;
  if (!inflater.ready())
    return Status::failure("cannot inflate " + what_ + ": zlib failed to start");
  z_stream& stream = inflater.stream();
  if (recentBytes > 0) {
    Bytes window;
    for (const auto& [spanOffset, spanLength] : recent) {
      window.resize(window.size() + spanLength);
      Status status = readAt(spanOffset, window.data() + window.size() - spanLength, spanLength);
      if (!status.ok()) return status;
    }
    const size_t keep = std::min(window.size(), kDeflateWindow);
    if (inflateSetDictionary(&stream, window.data() + window.size() - keep,
                             static_cast<uInt>(keep)) != Z_OK)
      return Status::failure("cannot inflate " + what_ + ": zlib failed to start");
  }
  stream.next_in = input_.data() + next;
  stream.avail_in = static_cast<uInt>(have - next);
  int code = Z_OK;
  while (code != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (remaining == 0)
        return entryFault(name, "its deflate data ends before the deflate "
                                "stream does (compressed size " +
                                    std::to_string(entry.compressedSize) + ")");
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kBufferSize));
      Status status = readAt(at(offset), input_.data(), want);
      if (!status.ok()) return status;
      offset += want;
      remaining -= want;
      stream.next_in = input_.data();
      stream.avail_in = static_cast<uInt>(want);
    }
    stream.next_out = output_.data();
    stream.avail_out = static_cast<uInt>(output_.size());
    code = inflate(&stream, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
      return entryFault(name, std::string("its deflate data is damaged (") +
                                  (stream.msg != nullptr ? stream.msg
                                                         : zError(code)) +
                                  ")");
    Status status = accept(output_.data(), output_.size() - stream.avail_out);
    if (!status.ok()) return status;
  }
  uint64_t unused = remaining + stream.avail_in;
  if (unused != 0)
    return entryFault(name, "its deflate stream ends " + byteCount(unused) +
                                " before its compressed size of " +
                                std::to_string(entry.compressedSize));
  return Status::success();
}

Status Inspector::checkDescriptor(const CentralEntry& entry, uint64_t dataEnd,
                                  const DataSums& sums, bool zip64Sizes,
                                  uint64_t* descriptorLength) {
  const std::string& name = entry.name;
  const size_t signedSize = zip64Sizes ? kZip64DescriptorSize : kDescriptorSize;
  const size_t unsignedSize = zip64Sizes ? kUnsignedZip64DescriptorSize : kUnsignedDescriptorSize;
  uint64_t room = directoryOffset_ - dataEnd;
  if (room < unsignedSize)
    return entryFault(name, "no room for its data descriptor before the "
                            "central directory");
  unsigned char descriptor[kZip64DescriptorSize];
  size_t length = static_cast<size_t>(std::min<uint64_t>(room, signedSize));
  Status status = readAt(at(dataEnd), descriptor, length);
  if (!status.ok()) return status;
  // The signature is optional; without it the sums start at once.
  const unsigned char* sumsAt = descriptor;
  *descriptorLength = unsignedSize;
  if (length == signedSize && get32(descriptor) == kDataDescriptorSignature) {
    sumsAt += 4;
    *descriptorLength = signedSize;
  }
  uint32_t crc = get32(sumsAt);
  uint64_t compressed = zip64Sizes ? get64(sumsAt + 4) : get32(sumsAt + 4);
  uint64_t size = zip64Sizes ? get64(sumsAt + 12) : get32(sumsAt + 8);
  constexpr std::string_view kDescriptor = "data descriptor", kData = "the data has";
  if (crc != sums.crc)
    return entryFault(name, disagreement(kDescriptor, "CRC-32", hex32(crc), kData,
                                         hex32(sums.crc)));
  if (compressed != entry.compressedSize)
    return entryFault(name, disagreement(kDescriptor, "compressed size",
                                         std::to_string(compressed), "the central directory",
                                         std::to_string(entry.compressedSize)));
  if (size != sums.size)
    return entryFault(name, disagreement(kDescriptor, "size", std::to_string(size), kData,
                                         std::to_string(sums.size)));
  return Status::success();
}

Status Inspector::checkEntry(const CentralEntry& entry, uint64_t previousEnd,
                             uint64_t* entryEnd, std::string* text,
                             size_t textLimit, EntryWriter* writer) {
  const std::string& name = entry.name;
  if ((entry.flags & kFlagEncrypted) != 0)
    return entryFault(name, "it is encrypted");
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return entryFault(name, "compression method " +
                                std::to_string(entry.method) +
                                " (only stored and deflated entries are read)");
  if (entry.localOffset < previousEnd)
    return entryFault(name, "its local header offset " +
                                std::to_string(entry.localOffset) +
                                " lies inside the entry before it");
  if (text != nullptr && entry.size > textLimit)
    return entryFault(name, "it is " + std::to_string(entry.size) +
                                " bytes, more than the installer reads (at "
                                "most " + std::to_string(textLimit) + ")");
  uint64_t dataStart = 0;
  bool zip64Sizes = false;
  Status status = checkLocalHeader(entry, &dataStart, &zip64Sizes);
  if (!status.ok()) return status;
  uint64_t dataEnd = dataStart + entry.compressedSize;
  if (entry.compressedSize > directoryOffset_ - dataStart)
    return entryFault(name, "its " + std::to_string(entry.compressedSize) +
                                " bytes of data at offset " +
                                std::to_string(dataStart) +
                                " run past the start of the central directory "
                                "at " + std::to_string(directoryOffset_));
  if (entry.method == kMethodStored && entry.size != entry.compressedSize)
    return entryFault(name, "it is stored, but its size " +
                                std::to_string(entry.size) +
                                " differs from its compressed size " +
                                std::to_string(entry.compressedSize));

  DataSums sums;
  if (writer != nullptr) status = writer->begin(entry.inspected());
  if (status.ok()) status = streamData(entry, dataStart, &sums, text, textLimit, writer);
  if (!status.ok()) return status;
  if (sums.size != entry.size)
    return entryFault(name, "its data inflates to " +
                                std::to_string(sums.size) +
                                " bytes, the central directory gives " +
                                std::to_string(entry.size));
  if (sums.crc != entry.crc)
    return entryFault(name, "the CRC-32 of its data is " + hex32(sums.crc) +
                                ", the central directory gives " +
                                hex32(entry.crc));
  uint64_t descriptorLength = 0;
  if ((entry.flags & kFlagDataDescriptor) != 0) {
    status = checkDescriptor(entry, dataEnd, sums, zip64Sizes, &descriptorLength);
    if (!status.ok()) return status;
  }
  *entryEnd = dataEnd + descriptorLength;
  return writer != nullptr ? writer->finish() : Status::success();
}

Status Inspector::directory(PayloadDirectory* directory) {
  std::vector<CentralEntry> entries;
  Status status = readEntries(&entries);
  if (!status.ok()) return status;
  PayloadDirectory result;
  result.imageLength = imageLength_;
  for (const CentralEntry& entry : entries) result.entries.push_back(entry.inspected());
  *directory = std::move(result);
  return Status::success();
}

Status Inspector::readEntries(std::vector<CentralEntry>* entries) {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return Status::fromErrno("read", what_, errno);
  fileSize_ = static_cast<uint64_t>(info.st_size);
  Status status = readElfImageLength(fd_, what_, &imageLength_);
  if (!status.ok()) return status;
  EndRecord record;
  status = findEndRecord(&record);
  if (!status.ok()) return status;
  return readDirectory(record, entries);
}

Status Inspector::run(PayloadReport* report, EntryWriter* writer) {
  std::vector<CentralEntry> entries;
  Status status = readEntries(&entries);
  if (!status.ok()) return status;

  input_.resize(kBufferSize);
  output_.resize(kBufferSize);
  PayloadReport result;
  result.imageLength = imageLength_;
  bool haveBundle = false;
  std::optional<std::string> urlText;
  std::optional<std::string> keyText;
  uint64_t previousEnd = 0;
  for (const CentralEntry& entry : entries) {
    std::string* text = nullptr;
    size_t textLimit = 0;
    if (entry.name == base::kUrlFileName) {
      text = &urlText.emplace();
      textLimit = kMaxUrlFileSize;
    } else if (entry.name == base::kPublicKeyFileName) {
      text = &keyText.emplace();
      textLimit = signing::kMaxPublicKeyTextSize;
    }
    status = checkEntry(entry, previousEnd, &previousEnd, text, textLimit, writer);
    if (!status.ok()) return status;
    haveBundle = haveBundle || entry.name == base::kBundleFileName;
    result.shippedAgent = result.shippedAgent || base::isShippedAgentName(entry.name);
    result.entries.push_back(entry.inspected());
  }
  if (!haveBundle)
    return fault("no entry " + base::kBundleFileName +
                 ": the payload carries no application package");
  if (!urlText)
    return fault("no entry " + base::kUrlFileName +
                 ": the payload carries no install agent URL");
  // The installer reads the first line only.
  result.url = urlText->substr(0, urlText->find('\n'));
  if (keyText) {
    std::optional<signing::PublicKey> key = signing::parsePublicKey(*keyText);
    if (!key)
      return entryFault(base::kPublicKeyFileName,
                        "it holds no minisign public key");
    result.publicKeyId = key->id;
  }
  *report = std::move(result);
  return Status::success();
}

Status Inspector::findArchiveEnd(EndRecord* record) {
  plainArchive_ = true;
  struct stat info;
  if (::fstat(fd_, &info) != 0) return Status::fromErrno("read", what_, errno);
  fileSize_ = static_cast<uint64_t>(info.st_size);
  return findEndRecord(record);
}

Status Inspector::archiveExtent(uint64_t entryLimit, ArchiveExtent* extent) {
  EndRecord record;
  Status status = findArchiveEnd(&record);
  if (!status.ok()) return status;
  *extent = {record.entries, 0};
  // Beyond the limit the directory is not even read: its records alone
  // would take memory in proportion.
  if (record.entries > entryLimit) return Status::success();
  std::vector<CentralEntry> entries;
  status = readDirectory(record, &entries);
  if (!status.ok()) return status;
  for (const CentralEntry& entry : entries) {
    if (entry.size > UINT64_MAX - extent->declaredBytes) return fault("its sizes overflow");
    extent->declaredBytes += entry.size;
  }
  return Status::success();
}

Status Inspector::runOnArchive(ArchiveCheck depth) {
  EndRecord record;
  Status status = findArchiveEnd(&record);
  if (!status.ok()) return status;
  std::vector<CentralEntry> entries;
  status = readDirectory(record, &entries);
  if (!status.ok()) return status;
  input_.resize(kBufferSize);
  output_.resize(kBufferSize);
  bool haveScript = false;
  uint64_t previousEnd = 0;
  for (const CentralEntry& entry : entries) {
    // An agent's entry that names the directory it is unpacked into ("./")
    // would give that directory its mode: the installer skips it, and a
    // vendor is told.
    if (depth == ArchiveCheck::kEntries && base::unpackedEntryName(entry.name).empty())
      return entryFault(entry.name, "it names the directory the agent is unpacked into, "
                                    "which no entry may change; leave it out");
    if (depth == ArchiveCheck::kEntries) {
      status = checkEntry(entry, previousEnd, &previousEnd, nullptr, 0);
    } else {
      uint64_t dataStart = 0;
      bool zip64Sizes = false;
      status = checkLocalHeader(entry, &dataStart, &zip64Sizes);
    }
    if (!status.ok()) return status;
    const bool isScript = base::unpackedEntryName(entry.name) == base::kInstallScriptName;
    // A link's target is nothing the signature or this check covers.
    if (depth == ArchiveCheck::kEntries && isScript && entry.symbolicLink)
      return entryFault(entry.name, "the install script is a symbolic link, which the "
                                    "installer refuses to run; store the script itself");
    haveScript = haveScript || isScript;
  }
  if (depth == ArchiveCheck::kEntries && !haveScript)
    return fault("no " + base::kInstallScriptName +
                 " script at its top: the installer would refuse the agent");
  return Status::success();
}

}  // namespace

base::Status checkArchive(int fd, std::string_view what, ArchiveCheck depth) {
  return Inspector(fd, what).runOnArchive(depth);
}

base::Status measureArchive(int fd, std::string_view what, uint64_t entryLimit,
                            ArchiveExtent* extent) {
  return Inspector(fd, what).archiveExtent(entryLimit, extent);
}

base::Status openProgramFile(const std::string& path, base::Fd* fd) {
  return openRegularFile(path, "installer " + path, fd);
}

base::Status inspectPayload(int fd, std::string_view what, PayloadReport* report) {
  return Inspector(fd, what).run(report);
}

base::Status readPayload(int fd, std::string_view what, EntryWriter& writer,
                         PayloadReport* report) {
  return Inspector(fd, what).run(report, &writer);
}

base::Status readPayloadDirectory(int fd, std::string_view what, PayloadDirectory* directory) {
  return Inspector(fd, what).directory(directory);
}

std::string reportText(const PayloadReport& report) {
  std::string text = "image-length: " + std::to_string(report.imageLength) + "\n";
  for (const InspectedEntry& entry : report.entries)
    text += "entry: " + escapeControlCharacters(entry.name) +
            " size=" + std::to_string(entry.size) +
            " compressed=" + std::to_string(entry.compressedSize) +
            " crc32=" + hex32(entry.crc) + "\n";
  text += "url: " + escapeControlCharacters(report.url) + "\n";
  text += "public-key-id: " +
          (report.publicKeyId ? signing::keyIdText(*report.publicKeyId)
                              : std::string("none")) +
          "\n";
  text += std::string("shipped-agent: ") + (report.shippedAgent ? "yes" : "no") +
          "\n";
  // Where the vendor uploads the signature: where the installer fetches it.
  if (report.publicKeyId)
    text += "signature-url: " + escapeControlCharacters(base::signatureUrl(report.url)) + "\n";
  return text;
}

}  // namespace payload
