// A streaming ZIP writer for the installer's payload. Each entry is deflated
// on the fly with its CRC and sizes in a data descriptor after the data, so
// nothing is read twice and nothing is held in memory. ZIP64 records are
// written only where a size or offset needs them (4 GiB or more): every
// archive that fits the 32-bit fields comes out as it always did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packer/buffered_writer.h"
#include "packer/byte_source.h"
#include "packer/deflate_stream.h"
#include "payload/little_endian.h"
#include "packer/status.h"

namespace packer {

using payload::Bytes;

// DOS date and time fields hold a time of day without a zone; readers take
// it as local time. An archive that must come out the same everywhere
// writes UTC instead: readers that know better use the Unix time beside it.
enum class DosTimeZone { kLocal, kUtc };

struct EntryInfo {
  std::string name;  // no directory part
  int64_t mtime = 0;  // seconds since the epoch
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The size of the data as known before it is read (a file's size): an
  // entry that may not fit the 32-bit fields has ZIP64 sizes from its local
  // header on, which must be decided before its data is written. The
  // braces let an entry be written without it.
  uint64_t expectedSize{};
};

class ZipWriter {
 public:
  // The largest value a 32-bit size or offset field holds: 0xffffffff
  // tells readers to look for the ZIP64 value instead.
  static constexpr uint64_t kMaxField = 0xfffffffe;
  static constexpr size_t kChunkSize = 1 << 20;

  // The archive starts at out.position(): its offsets count from there, so it
  // can follow any prefix, such as the stub program, unchanged. `maxField`
  // exists so tests can make ZIP64 records without writing 4 GiB.
  ZipWriter(BufferedWriter& out, CompressionPolicy policy,
            uint64_t maxField = kMaxField);

  void setDosTimeZone(DosTimeZone zone) { dosTimeZone_ = zone; }

  Status addEntry(const EntryInfo& info, ByteSource& source);
  // Writes the central directory and the end record; the archive is then
  // complete, though `out` may still need a flush.
  Status finish();

  // Totals over all entries so far.
  const DeflateStats& stats() const { return stats_; }

 private:
  struct Record {
    EntryInfo info;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool zip64Sizes = false;  // in the local header and the data descriptor
  };

  Status streamData(ByteSource& source, Record* record);
  bool fits(uint64_t value) const { return value <= maxField_; }
  Bytes localHeader(const Record& record) const;
  void appendCentralHeader(Bytes& out, const Record& record) const;
  void appendEndRecords(Bytes& out, uint64_t directoryOffset, uint64_t directorySize) const;
  Status checkSizes(const Record& record) const;
  uint64_t archivePosition() const { return out_.position() - start_; }

  BufferedWriter& out_;
  CompressionPolicy policy_;
  uint64_t maxField_;
  uint64_t start_;
  DosTimeZone dosTimeZone_ = DosTimeZone::kLocal;
  std::vector<Record> records_;
  std::vector<unsigned char> chunk_;
  DeflateStats stats_;
};

}  // namespace packer
