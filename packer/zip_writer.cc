#include "packer/zip_writer.h"

#include <time.h>
#include <zlib.h>

#include "payload/crc32.h"
#include "payload/little_endian.h"
#include "payload/zip_records.h"

// Archive layout, every field little-endian:
//   per entry:  local header, name, extra fields, deflated data,
//               data descriptor (08074b50, CRC-32, compressed, uncompressed)
//   then:       one central header per entry, name, extra fields
//   then:       end of central directory record (22 bytes, no comment)
// Local headers carry flag bit 3 and zero CRC and sizes: the real values are
// only known after streaming, and they follow in the data descriptor and the
// central header.
//
// ZIP64 (payload/payload_inspection.cc shows the records), only where
// needed: an entry whose data may reach 4 GiB has 0xffffffff sizes and a
// ZIP64 extra field of zeros in its local header and 64-bit sizes in its
// data descriptor; a central header marks and carries in a ZIP64 extra
// field whichever of its sizes and offset do not fit; a central directory
// that starts or ends past the limit gets the ZIP64 end record and its
// locator in front of the end record.

namespace packer {

using payload::Bytes;
using payload::put8;
using payload::put16;
using payload::put32;
using payload::kLocalHeaderSignature;
using payload::kDataDescriptorSignature;
using payload::kCentralHeaderSignature;
using payload::kEndRecordSignature;
using payload::kFlagDataDescriptor;
using payload::kMethodDeflated;
using payload::crc32Update;
namespace {

constexpr uint16_t kVersionNeeded = 20;        // 2.0: deflate
constexpr uint16_t kVersionNeededZip64 = 45;   // 4.5: ZIP64
constexpr uint16_t kVersionMadeBy = 0x0314;    // Unix, 2.0
constexpr uint16_t kVersionMadeByZip64 = 0x032d;  // Unix, 4.5
constexpr uint32_t kExternalAttributes = 0100644u << 16;  // regular, rw-r--r--
constexpr uint16_t kExtraUnixOwner = 0x7875;   // Info-ZIP "ux"
constexpr uint16_t kExtraTimestamp = 0x5455;   // Info-ZIP "UT"
constexpr uint8_t kTimestampHasMtime = 1;
constexpr uint64_t kMaxEntries = 0xffff;
// What deflate adds to incompressible data at most: five bytes a stored
// block of up to 65535 bytes, and the stream's end.
constexpr uint64_t deflatedBound(uint64_t size) { return size + (size / 65535 + 1) * 5 + 16; }

struct DosDateTime {
  uint16_t time;
  uint16_t date;
};

// DOS fields hold a time of day from 1980 to 2107 at two-second resolution;
// times outside that range are pinned to its ends.
DosDateTime dosDateTime(int64_t mtime, DosTimeZone zone) {
  time_t seconds = static_cast<time_t>(mtime);
  struct tm parts {};
  bool converted = zone == DosTimeZone::kUtc
                       ? gmtime_r(&seconds, &parts) != nullptr
                       : localtime_r(&seconds, &parts) != nullptr;
  if (!converted || parts.tm_year < 80)
    return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  if (parts.tm_year > 207) return {(23 << 11) | (59 << 5) | 29,
                                   (127 << 9) | (12 << 5) | 31};
  uint16_t time = static_cast<uint16_t>((parts.tm_hour << 11) |
                                        (parts.tm_min << 5) | (parts.tm_sec / 2));
  uint16_t date = static_cast<uint16_t>(((parts.tm_year - 80) << 9) |
                                        ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  return {time, date};
}

uint32_t unixTime32(int64_t mtime) {
  if (mtime < 0) return 0;
  if (mtime > 0xffffffff) return 0xffffffff;
  return static_cast<uint32_t>(mtime);
}

// The same extra fields go into the local and the central header.
Bytes extraFields(const EntryInfo& info) {
  Bytes extra;
  put16(extra, kExtraUnixOwner);
  put16(extra, 11);
  put8(extra, 1);  // version
  put8(extra, 4);
  put32(extra, info.uid);
  put8(extra, 4);
  put32(extra, info.gid);
  put16(extra, kExtraTimestamp);
  put16(extra, 5);
  put8(extra, kTimestampHasMtime);
  put32(extra, unixTime32(info.mtime));
  return extra;
}

void putName(Bytes& out, const std::string& name) {
  out.insert(out.end(), name.begin(), name.end());
}

void put64(Bytes& out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}

// A ZIP64 extra field with `values`, in the order APPNOTE gives them.
void appendZip64Extra(Bytes& out, const std::vector<uint64_t>& values) {
  put16(out, payload::kZip64ExtraTag);
  put16(out, static_cast<uint16_t>(values.size() * 8));
  for (uint64_t value : values) put64(out, value);
}

}  // namespace

Bytes ZipWriter::localHeader(const Record& record) const {
  Bytes extra = extraFields(record.info);
  // Sizes follow in the data descriptor; the extra field only says they
  // are 64 bits wide there.
  if (record.zip64Sizes) appendZip64Extra(extra, {0, 0});
  const uint32_t sizes = record.zip64Sizes ? payload::kZip64Marker32 : 0;
  Bytes out;
  put32(out, kLocalHeaderSignature);
  put16(out, record.zip64Sizes ? kVersionNeededZip64 : kVersionNeeded);
  put16(out, kFlagDataDescriptor);
  put16(out, kMethodDeflated);
  put16(out, record.dosTime);
  put16(out, record.dosDate);
  put32(out, 0);      // CRC-32, in the data descriptor
  put32(out, sizes);  // compressed size, likewise
  put32(out, sizes);  // uncompressed size, likewise
  put16(out, static_cast<uint16_t>(record.info.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  putName(out, record.info.name);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

ZipWriter::ZipWriter(BufferedWriter& out, CompressionPolicy policy,
                     uint64_t maxField)
    : out_(out), policy_(policy), maxField_(maxField),
      start_(out.position()) {}

// An entry whose local header promised 32-bit sizes cannot take them back
// once its data is written.
Status ZipWriter::checkSizes(const Record& record) const {
  if (record.zip64Sizes || (fits(record.size) && fits(record.compressedSize)))
    return Status::success();
  return Status::failure("entry " + record.info.name + " grew to " +
                         std::to_string(record.size) + " bytes while it was read, past the " +
                         std::to_string(maxField_) + " its size said it would fit in");
}

Status ZipWriter::addEntry(const EntryInfo& info, ByteSource& source) {
  if (info.name.empty() || info.name.size() > 0xffff)
    return Status::failure("bad archive entry name '" + info.name + "'");
  if (records_.size() >= kMaxEntries)
    return Status::failure("too many archive entries");
  Record record;
  record.info = info;
  DosDateTime when = dosDateTime(info.mtime, dosTimeZone_);
  record.dosTime = when.time;
  record.dosDate = when.date;
  record.offset = archivePosition();
  record.zip64Sizes = !fits(deflatedBound(info.expectedSize));
  Bytes header = localHeader(record);
  Status status = out_.write(header.data(), header.size());
  if (!status.ok()) return status;
  status = streamData(source, &record);
  if (!status.ok()) return status;

  Bytes descriptor;
  put32(descriptor, kDataDescriptorSignature);
  put32(descriptor, record.crc);
  if (record.zip64Sizes) {
    put64(descriptor, record.compressedSize);
    put64(descriptor, record.size);
  } else {
    put32(descriptor, static_cast<uint32_t>(record.compressedSize));
    put32(descriptor, static_cast<uint32_t>(record.size));
  }
  status = out_.write(descriptor.data(), descriptor.size());
  if (!status.ok()) return status;
  records_.push_back(std::move(record));
  return Status::success();
}

Status ZipWriter::streamData(ByteSource& source, Record* record) {
  DeflateStream deflater(policy_);
  Status status = deflater.start();
  if (!status.ok()) return status;
  chunk_.resize(kChunkSize);
  uint64_t dataStart = out_.position();
  uint32_t crc = 0;
  for (;;) {
    size_t count = 0;
    status = readFully(source, chunk_.data(), chunk_.size(), &count);
    if (!status.ok()) return status;
    if (count == 0) break;
    crc = crc32Update(crc, chunk_.data(), count);
    record->size += count;
    status = deflater.write(chunk_.data(), count, out_);
    if (!status.ok()) return status;
    // Stop as soon as the entry no longer fits rather than after writing
    // gigabytes more.
    record->compressedSize = out_.position() - dataStart;
    status = checkSizes(*record);
    if (!status.ok()) return status;
  }
  status = deflater.finish(out_);
  if (!status.ok()) return status;
  record->crc = crc;
  record->compressedSize = out_.position() - dataStart;
  stats_.storedChunks += deflater.stats().storedChunks;
  stats_.compressedChunks += deflater.stats().compressedChunks;
  return checkSizes(*record);
}

void ZipWriter::appendCentralHeader(Bytes& out, const Record& record) const {
  // A field that does not fit holds the marker, its value the extra field.
  std::vector<uint64_t> zip64;
  const auto field = [&](uint64_t value) -> uint32_t {
    if (fits(value)) return static_cast<uint32_t>(value);
    zip64.push_back(value);
    return payload::kZip64Marker32;
  };
  const uint32_t size = field(record.size);
  const uint32_t compressedSize = field(record.compressedSize);
  const uint32_t offset = field(record.offset);
  Bytes extra = extraFields(record.info);
  if (!zip64.empty()) appendZip64Extra(extra, zip64);
  const bool zip64Entry = record.zip64Sizes || !zip64.empty();
  put32(out, kCentralHeaderSignature);
  put16(out, zip64Entry ? kVersionMadeByZip64 : kVersionMadeBy);
  put16(out, zip64Entry ? kVersionNeededZip64 : kVersionNeeded);
  put16(out, kFlagDataDescriptor);
  put16(out, kMethodDeflated);
  put16(out, record.dosTime);
  put16(out, record.dosDate);
  put32(out, record.crc);
  put32(out, compressedSize);
  put32(out, size);
  put16(out, static_cast<uint16_t>(record.info.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kExternalAttributes);
  put32(out, offset);
  putName(out, record.info.name);
  out.insert(out.end(), extra.begin(), extra.end());
}

void ZipWriter::appendEndRecords(Bytes& out, uint64_t directoryOffset,
                                 uint64_t directorySize) const {
  const bool zip64 = !fits(directoryOffset) || !fits(directorySize);
  if (zip64) {
    put32(out, payload::kZip64EndRecordSignature);
    put64(out, 44);  // the size of the rest of this record
    put16(out, kVersionMadeByZip64);
    put16(out, kVersionNeededZip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // disk holding the central directory
    put64(out, records_.size());
    put64(out, records_.size());
    put64(out, directorySize);
    put64(out, directoryOffset);
    put32(out, payload::kZip64LocatorSignature);
    put32(out, 0);  // disk holding the ZIP64 end record
    put64(out, directoryOffset + directorySize);  // where the ZIP64 end record is
    put32(out, 1);  // disks
  }
  put32(out, kEndRecordSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk holding the central directory
  put16(out, static_cast<uint16_t>(records_.size()));
  put16(out, static_cast<uint16_t>(records_.size()));
  put32(out, fits(directorySize) ? static_cast<uint32_t>(directorySize)
                                 : payload::kZip64Marker32);
  put32(out, fits(directoryOffset) ? static_cast<uint32_t>(directoryOffset)
                                   : payload::kZip64Marker32);
  put16(out, 0);  // comment length
}

Status ZipWriter::finish() {
  const uint64_t directoryOffset = archivePosition();
  Bytes directory;
  for (const Record& record : records_) appendCentralHeader(directory, record);
  Bytes end;
  appendEndRecords(end, directoryOffset, directory.size());
  Status status = out_.write(directory.data(), directory.size());
  if (!status.ok()) return status;
  return out_.write(end.data(), end.size());
}

}  // namespace packer
