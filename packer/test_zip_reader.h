// An independent reader for the archives the packer writes, for tests: it
// checks the framing as it goes and hands back every field, so tests can
// compare them with what the launcher and common unzip tools rely on.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload/little_endian.h"

namespace packer {

using payload::Bytes;
using payload::get16;
using payload::get32;

// Filled in two steps: parseArchive reads the central header, then parseLocal adds the local
// header, data and descriptor. Both copies of a field are kept, since they may differ. If an
// assertion stops parseLocal early, the fields it had not reached stay zero or empty.
struct ParsedEntry {
  // Central directory.
  uint16_t madeBy, versionNeeded, flags, method, time, date;
  uint32_t crc, compressedSize, size, externalAttributes, localOffset;
  uint16_t internalAttributes, commentLength, diskStart;
  std::string name;
  std::map<uint16_t, Bytes> extra;
  // Local header.
  uint16_t localVersionNeeded, localFlags, localMethod, localTime, localDate;
  uint32_t localCrc, localCompressedSize, localSize;
  std::string localName;
  std::map<uint16_t, Bytes> localExtra;
  // Data descriptor.
  uint32_t descriptorSignature, descriptorCrc, descriptorCompressedSize,
      descriptorSize;
  Bytes data;  // inflated
  // Counted from ParsedArchive::start, like localOffset, so for entries packed without gaps it
  // equals the next entry's localOffset.
  uint64_t end;  // archive offset just past the descriptor
};

struct ParsedArchive {
  // Nonzero when other bytes precede the archive in the file.
  uint64_t start;  // file offset of the archive's first byte
  uint32_t directoryOffset, directorySize;
  uint16_t entriesOnDisk, entries, commentLength;
  std::vector<ParsedEntry> entryList;
};

// Walks records of a 2-byte id, a 2-byte length and that many bytes of data. Records with 11 and 5
// data bytes move `at` from 0 to 15 to 24, which must be the whole size. A repeated id keeps the
// last record's data.
inline std::map<uint16_t, Bytes> parseExtra(const unsigned char* p, size_t size) {
  std::map<uint16_t, Bytes> fields;
  size_t at = 0;
  while (at + 4 <= size) {
    uint16_t id = get16(p + at);
    uint16_t length = get16(p + at + 2);
    EXPECT_LE(at + 4 + length, size) << "extra field overruns";
    fields[id] = Bytes(p + at + 4, p + at + 4 + length);
    at += 4 + length;
  }
  EXPECT_EQ(at, size) << "trailing bytes in the extra area";
  return fields;
}

inline Bytes inflateRaw(const unsigned char* data, size_t size) {
  z_stream stream{};
  // Negative window bits select raw deflate, without zlib header or checksum, as ZIP stores it; 15
  // allows the full 32 KiB window.
  inflateInit2(&stream, -15);
  Bytes out;
  unsigned char buffer[1 << 16];
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  int code = Z_OK;
  // A truncated stream ends the loop too: once inflate can make no progress it returns
  // Z_BUF_ERROR, and the check for Z_STREAM_END fails.
  while (code == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
  }
  EXPECT_EQ(code, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "compressed size too large";
  inflateEnd(&stream);
  return out;
}

// Returns void because the ASSERT macros need it. The entry's localOffset and compressedSize must
// already be set from the central header.
inline void parseLocal(const Bytes& file, uint64_t start, ParsedEntry* e) {
  const unsigned char* p = file.data() + start + e->localOffset;
  ASSERT_EQ(get32(p), 0x04034b50u);
  e->localVersionNeeded = get16(p + 4);
  e->localFlags = get16(p + 6);
  e->localMethod = get16(p + 8);
  e->localTime = get16(p + 10);
  e->localDate = get16(p + 12);
  e->localCrc = get32(p + 14);
  e->localCompressedSize = get32(p + 18);
  e->localSize = get32(p + 22);
  uint16_t nameLength = get16(p + 26), extraLength = get16(p + 28);
  e->localName.assign(reinterpret_cast<const char*>(p + 30), nameLength);
  e->localExtra = parseExtra(p + 30 + nameLength, extraLength);
  const unsigned char* data = p + 30 + nameLength + extraLength;
  // The 16 bytes are the descriptor: a signature, the CRC and two 32-bit sizes. The central
  // compressed size is used because the local one may be zero when a descriptor follows the data.
  ASSERT_LE(static_cast<size_t>(data - file.data()) + e->compressedSize + 16,
            file.size());
  e->data = inflateRaw(data, e->compressedSize);
  const unsigned char* d = data + e->compressedSize;
  e->descriptorSignature = get32(d);
  e->descriptorCrc = get32(d + 4);
  e->descriptorCompressedSize = get32(d + 8);
  e->descriptorSize = get32(d + 12);
  e->end = static_cast<uint64_t>(d + 16 - file.data()) - start;
}

inline ParsedArchive parseArchive(const Bytes& file) {
  ParsedArchive archive{};
  EXPECT_GE(file.size(), 22u);
  if (file.size() < 22) return archive;
  // Looks only at the last 22 bytes, so the archive must end the file and have no comment.
  const unsigned char* end = file.data() + file.size() - 22;
  EXPECT_EQ(get32(end), 0x06054b50u) << "no end record in the last 22 bytes";
  EXPECT_EQ(get16(end + 4), 0);
  EXPECT_EQ(get16(end + 6), 0);
  archive.entriesOnDisk = get16(end + 8);
  archive.entries = get16(end + 10);
  archive.directorySize = get32(end + 12);
  archive.directoryOffset = get32(end + 16);
  archive.commentLength = get16(end + 20);
  // Takes the directory to end where the end record begins. In a 1000-byte file with a 78-byte
  // directory it starts at 900; a recorded offset of 800 then puts the archive's start at 100.
  uint64_t directoryStart = file.size() - 22 - archive.directorySize;
  archive.start = directoryStart - archive.directoryOffset;
  const unsigned char* p = file.data() + directoryStart;
  for (uint16_t i = 0; i < archive.entries; ++i) {
    ParsedEntry e{};
    EXPECT_EQ(get32(p), 0x02014b50u);
    e.madeBy = get16(p + 4);
    e.versionNeeded = get16(p + 6);
    e.flags = get16(p + 8);
    e.method = get16(p + 10);
    e.time = get16(p + 12);
    e.date = get16(p + 14);
    e.crc = get32(p + 16);
    e.compressedSize = get32(p + 20);
    e.size = get32(p + 24);
    uint16_t nameLength = get16(p + 28), extraLength = get16(p + 30);
    e.commentLength = get16(p + 32);
    e.diskStart = get16(p + 34);
    e.internalAttributes = get16(p + 36);
    e.externalAttributes = get32(p + 38);
    e.localOffset = get32(p + 42);
    e.name.assign(reinterpret_cast<const char*>(p + 46), nameLength);
    e.extra = parseExtra(p + 46 + nameLength, extraLength);
    p += 46 + nameLength + extraLength + e.commentLength;
    parseLocal(file, archive.start, &e);
    archive.entryList.push_back(std::move(e));
  }
  // Each step adds the lengths a record declares, so a wrong length or entry count leaves `p`
  // short of or past the end record.
  EXPECT_EQ(p, end) << "central directory size disagrees with its records";
  return archive;
}

}  // namespace packer
