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
constexpr uint16_t kVersionMadeBy = 0x0314;    // Unix, 2.0
constexpr uint32_t kExternalAttributes = 0100644u << 16;  // regular, rw-r--r--
constexpr uint16_t kExtraUnixOwner = 0x7875;   // Info-ZIP "ux"
constexpr uint16_t kExtraTimestamp = 0x5455;   // Info-ZIP "UT"
constexpr uint8_t kTimestampHasMtime = 1;
constexpr uint64_t kMaxEntries = 0xffff;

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

Bytes localHeader(const EntryInfo& info, DosDateTime when) {
  Bytes extra = extraFields(info);
  Bytes out;
  put32(out, kLocalHeaderSignature);
  put16(out, kVersionNeeded);
  put16(out, kFlagDataDescriptor);
  put16(out, kMethodDeflated);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, 0);  // CRC-32, in the data descriptor
  put32(out, 0);  // compressed size, likewise
  put32(out, 0);  // uncompressed size, likewise
  put16(out, static_cast<uint16_t>(info.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  putName(out, info.name);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

ZipWriter::ZipWriter(BufferedWriter& out, CompressionPolicy policy,
                     uint64_t maxField)
    : out_(out), policy_(policy), maxField_(maxField),
      start_(out.position()) {}

Status ZipWriter::checkField(std::string_view what, uint64_t value) const {
  if (value <= maxField_) return Status::success();
  return Status::failure(std::string(what) + " would take the archive past " +
                         std::to_string(maxField_) +
                         " bytes, which needs ZIP64 (not supported)");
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
  Status status = checkField("entry " + info.name, record.offset);
  if (!status.ok()) return status;
  Bytes header = localHeader(info, when);
  status = out_.write(header.data(), header.size());
  if (!status.ok()) return status;
  status = streamData(source, &record);
  if (!status.ok()) return status;

  Bytes descriptor;
  put32(descriptor, kDataDescriptorSignature);
  appendSums(descriptor, record);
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
    status = checkField("entry " + record->info.name, record->size);
    if (!status.ok()) return status;
    status = deflater.write(chunk_.data(), count, out_);
    if (!status.ok()) return status;
    // Deflate may expand incompressible data slightly; stop as soon as the
    // entry no longer fits rather than after writing gigabytes.
    status = checkField("entry " + record->info.name, archivePosition());
    if (!status.ok()) return status;
  }
  status = deflater.finish(out_);
  if (!status.ok()) return status;
  record->crc = crc;
  record->compressedSize = out_.position() - dataStart;
  stats_.storedChunks += deflater.stats().storedChunks;
  stats_.compressedChunks += deflater.stats().compressedChunks;
  return checkField("entry " + record->info.name, archivePosition());
}

void ZipWriter::appendCentralHeader(Bytes& out, const Record& record) {
  Bytes extra = extraFields(record.info);
  put32(out, kCentralHeaderSignature);
  put16(out, kVersionMadeBy);
  put16(out, kVersionNeeded);
  put16(out, kFlagDataDescriptor);
  put16(out, kMethodDeflated);
  put16(out, record.dosTime);
  put16(out, record.dosDate);
  appendSums(out, record);
  put16(out, static_cast<uint16_t>(record.info.name.size()));
  put16(out, static_cast<uint16_t>(extra.size()));
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number
  put16(out, 0);  // internal attributes
  put32(out, kExternalAttributes);
  put32(out, static_cast<uint32_t>(record.offset));
  putName(out, record.info.name);
  out.insert(out.end(), extra.begin(), extra.end());
}

// CRC-32, compressed size, uncompressed size: the data descriptor and the
// central header carry them in this order.
void ZipWriter::appendSums(Bytes& out, const Record& record) {
  put32(out, record.crc);
  put32(out, static_cast<uint32_t>(record.compressedSize));
  put32(out, static_cast<uint32_t>(record.size));
}

Status ZipWriter::finish() {
  uint64_t directoryOffset = archivePosition();
  Status status = checkField("the central directory", directoryOffset);
  if (!status.ok()) return status;
  Bytes directory;
  for (const Record& record : records_) appendCentralHeader(directory, record);

  Bytes end;
  put32(end, kEndRecordSignature);
  put16(end, 0);  // this disk
  put16(end, 0);  // disk holding the central directory
  put16(end, static_cast<uint16_t>(records_.size()));
  put16(end, static_cast<uint16_t>(records_.size()));
  put32(end, static_cast<uint32_t>(directory.size()));
  put32(end, static_cast<uint32_t>(directoryOffset));
  put16(end, 0);  // comment length
  status = out_.write(directory.data(), directory.size());
  if (!status.ok()) return status;
  return out_.write(end.data(), end.size());
}

}  // namespace packer
