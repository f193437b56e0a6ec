/*
 * Each test writes an archive through ZipWriter into a file in a temporary directory, reads the
 * file back and compares it with values worked out apart from the writer, such as zlib's crc32
 * over the input or a date from gmtime_r. The fixture's write() takes the whole path from prefix
 * to flush and returns the first failure, so tests can check success and exact error messages
 * alike. Each call replaces the file of the call before, so a test must read the result before it
 * writes again. A lowered field limit brings out ZIP64 records with a few thousand bytes of data.
 */
#include "packer/zip_writer.h"

#include <fcntl.h>
#include <time.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "payload/little_endian.h"
#include "packer/test_files.h"
#include "packer/test_zip_reader.h"
#include "base/owned_handles.h"
#include "payload/payload_inspection.h"

namespace packer {

using payload::Bytes;
using payload::put8;
using payload::put32;
using payload::get32;
namespace {

struct Input {
  EntryInfo info;
  Bytes data;
};

class ZipWriterTest : public ::testing::Test {
 protected:
  // Writes `prefix` and then an archive of `inputs` into one file.
  Status write(const Bytes& prefix, const std::vector<Input>& inputs,
               uint64_t maxField = ZipWriter::kMaxField) {
    // O_TRUNC matters because path() names the same file each time: without it, a shorter archive
    // would keep the tail of a longer one written earlier in the test.
    base::Fd fd(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(fd.valid());
    BufferedWriter out(fd.get(), "output " + path());
    // The prefix goes out before the ZipWriter exists, because the writer takes the position it
    // finds at construction as the start of its archive.
    Status status = out.write(prefix.data(), prefix.size());
    ZipWriter zip(out, CompressionPolicy{}, maxField);
    for (const Input& input : inputs) {
      // Stops at the first failure, so the message a test sees is that of the step that failed and
      // not of a later one.
      if (!status.ok()) break;
      MemorySource source(std::string_view(
          reinterpret_cast<const char*>(input.data.data()), input.data.size()));
      status = zip.addEntry(input.info, source);
    }
    if (status.ok()) status = zip.finish();
    // finish() may leave bytes buffered in `out`; without this flush the file read back could lack
    // its end.
    if (status.ok()) status = out.flush();
    return status;
  }

  std::string path() const { return dir_.file("archive"); }

  TempDir dir_;
};

// 2.5 MiB in all, two and a half times kChunkSize, with data that does not compress between two
// stretches of text that does.
Bytes mixedData() {
  Bytes data = textBytes(1 << 20, 1);
  Bytes noise = randomBytes(1 << 20, 2);
  data.insert(data.end(), noise.begin(), noise.end());
  Bytes more = textBytes(1 << 19, 3);
  data.insert(data.end(), more.begin(), more.end());
  return data;
}

// The uid 4000000000 is above the signed 32-bit range, so it reads back right only if it is kept
// unsigned throughout. The last entry has no data at all but still needs its headers and
// descriptor.
std::vector<Input> sampleInputs() {
  return {
      {{"bundle.zip", 1700000001, 1234, 5678}, mixedData()},
      {{"installAgentURL.txt", 1700000100, 0, 0},
       Bytes{'h', 't', 't', 'p', 's', ':', '/', '/', 'x', '/', 'a'}},
      {{"empty", 1700000200, 4000000000u, 7}, Bytes{}},
  };
}

TEST_F(ZipWriterTest, EveryFieldAfterAPrefix) {
  Bytes prefix = randomBytes(777, 4);
  std::vector<Input> inputs = sampleInputs();
  Status status = write(prefix, inputs);
  ASSERT_TRUE(status.ok()) << status.message();
  Bytes file = readFile(path());
  ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), file.begin()));

  ParsedArchive archive = parseArchive(file);
  EXPECT_EQ(archive.start, prefix.size()) << "offsets must count from the archive";
  EXPECT_EQ(archive.entries, inputs.size());
  EXPECT_EQ(archive.entriesOnDisk, inputs.size());
  EXPECT_EQ(archive.commentLength, 0);
  ASSERT_EQ(archive.entryList.size(), inputs.size());
  // Starts at 0 and not at 777, since offsets count from the archive's start, after the prefix.
  uint64_t expectedOffset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const ParsedEntry& e = archive.entryList[i];
    SCOPED_TRACE(in.info.name);
    // Computed by zlib directly, so the expected value does not come from the writer under test.
    // For the empty entry it is 0.
    uint32_t crc = static_cast<uint32_t>(crc32(0, in.data.data(),
                                               static_cast<uInt>(in.data.size())));
    EXPECT_EQ(e.name, in.info.name);
    EXPECT_EQ(e.localName, in.info.name);
    EXPECT_EQ(e.localOffset, expectedOffset) << "entries follow each other";
    EXPECT_EQ(e.madeBy, 0x0314);
    EXPECT_EQ(e.versionNeeded, 20);
    EXPECT_EQ(e.localVersionNeeded, 20);
    EXPECT_EQ(e.flags, 0x0008);
    EXPECT_EQ(e.localFlags, 0x0008);
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.localMethod, 8);
    EXPECT_EQ(e.localTime, e.time);
    EXPECT_EQ(e.localDate, e.date);
    EXPECT_EQ(e.internalAttributes, 0);
    EXPECT_EQ(e.externalAttributes, 0100644u << 16);
    EXPECT_EQ(e.commentLength, 0);
    EXPECT_EQ(e.diskStart, 0);
    // The local header is written before the data is read, so its CRC and sizes are zero; the real
    // values are checked below in the central directory and the data descriptor.
    EXPECT_EQ(e.localCrc, 0u);
    EXPECT_EQ(e.localCompressedSize, 0u);
    EXPECT_EQ(e.localSize, 0u);
    EXPECT_EQ(e.data, in.data);
    EXPECT_EQ(e.crc, crc);
    EXPECT_EQ(e.size, in.data.size());
    EXPECT_EQ(e.descriptorSignature, 0x08074b50u);
    EXPECT_EQ(e.descriptorCrc, crc);
    EXPECT_EQ(e.descriptorCompressedSize, e.compressedSize);
    EXPECT_EQ(e.descriptorSize, e.size);

    // Expected owner field, 11 bytes: a leading 1, then the uid and the gid, each preceded by its
    // length of 4.
    Bytes owner;
    put8(owner, 1);
    put8(owner, 4);
    put32(owner, in.info.uid);
    put8(owner, 4);
    put32(owner, in.info.gid);
    Bytes timestamp;
    put8(timestamp, 1);
    put32(timestamp, static_cast<uint32_t>(in.info.mtime));
    std::map<uint16_t, Bytes> expectedExtra = {{0x7875, owner},
                                               {0x5455, timestamp}};
    // The whole maps are compared, so an extra field that is not expected, such as a ZIP64 one,
    // fails the test just as a missing one does.
    EXPECT_EQ(e.extra, expectedExtra);
    EXPECT_EQ(e.localExtra, expectedExtra);
    expectedOffset = e.end;
  }
  // After the loop this is the end of the last entry: the directory must start there without a
  // gap.
  EXPECT_EQ(archive.directoryOffset, expectedOffset);
  // The mixed bundle's text parts compress; its random part costs little.
  EXPECT_LT(archive.entryList[0].compressedSize, (1 << 20) + (1 << 19));
}

TEST_F(ZipWriterTest, DosTimestampsUseLocalTimeWithinTheirRange) {
  ScopedTimeZone zone("XYZ-5:30");  // UTC+5:30, no zone files needed
  // The first time is 1980-01-03, just inside the DOS range. 1700000001 and 1700000000 differ only
  // in an odd second, which the two-second DOS field cannot hold.
  const int64_t kInRange[] = {315532800 + 86400 * 2, 1700000001, 1700000000,
                              951782400 /* 2000-02-29 */};
  for (int64_t mtime : kInRange) {
    ASSERT_TRUE(write({}, {{{"f", mtime, 0, 0}, Bytes{1}}}).ok());
    ParsedEntry e = parseArchive(readFile(path())).entryList.at(0);
    // The offset of 19800 seconds is added by hand and gmtime_r splits the sum, so the expected
    // fields do not depend on the time zone setting. 1700000001 is 22:13:21 UTC on 2023-11-14 and
    // becomes 03:43:21 on the 15th, so the date shifts too.
    time_t seconds = static_cast<time_t>(mtime) + time_t{5 * 60 + 30} * 60;
    struct tm local {};
    gmtime_r(&seconds, &local);
    // The DOS date packs years since 1980, month and day into 7, 4 and 5 bits. tm_year counts from
    // 1900, hence the 80: 2023 gives 123 - 80 = 43.
    EXPECT_EQ(e.date >> 9, local.tm_year - 80) << mtime;
    EXPECT_EQ((e.date >> 5) & 15, local.tm_mon + 1) << mtime;
    EXPECT_EQ(e.date & 31, local.tm_mday) << mtime;
    EXPECT_EQ(e.time >> 11, local.tm_hour) << mtime;
    EXPECT_EQ((e.time >> 5) & 63, local.tm_min) << mtime;
    // Seconds are stored halved: 21 is kept as 10 and reads back as 20, which is what clearing the
    // lowest bit of 21 gives.
    EXPECT_EQ((e.time & 31) * 2, local.tm_sec & ~1) << mtime;
  }

  struct Pinned {
    int64_t mtime;
    uint16_t date, time;
    uint32_t unixTime;
  };
  // Times outside a field's range are pinned to its nearest end and must not wrap. Cut to 32 bits,
  // 1 << 33 would become 0 and -86400 a date in 2106; the Unix field must hold 0xffffffff and 0
  // instead. The DOS seconds value 29 stands for 58.
  const Pinned kPinned[] = {
      {0, (0 << 9) | (1 << 5) | 1, 0, 0},             // 1970: 1980-01-01
      {-86400, (0 << 9) | (1 << 5) | 1, 0, 0},
      {int64_t{1} << 33, (127 << 9) | (12 << 5) | 31,  // 2242: 2107-12-31
       (23 << 11) | (59 << 5) | 29, 0xffffffffu},
  };
  for (const Pinned& pinned : kPinned) {
    ASSERT_TRUE(write({}, {{{"f", pinned.mtime, 0, 0}, Bytes{1}}}).ok());
    ParsedEntry e = parseArchive(readFile(path())).entryList.at(0);
    EXPECT_EQ(e.date, pinned.date) << pinned.mtime;
    EXPECT_EQ(e.time, pinned.time) << pinned.mtime;
    // The + 1 skips the byte in front of the 32-bit time.
    EXPECT_EQ(get32(e.extra[0x5455].data() + 1), pinned.unixTime) << pinned.mtime;
  }
}

// Whichever size or offset first crosses the 32-bit limit gets its ZIP64
// record, and the archive still reads back whole, CRC-32s and data
// descriptors included; below the limit nothing changes.
TEST_F(ZipWriterTest, WritesZip64RecordsWhereSizesOrOffsetsNeedThem) {
  // Here expectedSize matches the data, so the writer can choose ZIP64 sizes before it writes each
  // local header.
  std::vector<Input> inputs = {
      {{"install", 0, 0, 0, 3000}, randomBytes(3000, 6)},
      {{"second", 0, 0, 0, 2000}, textBytes(2000, 7)},
      {{"empty", 0, 0, 0, 0}, Bytes{}},
  };
  ASSERT_TRUE(write({}, inputs).ok());
  const Bytes plain = readFile(path());
  const uint32_t needed = parseArchive(plain).directoryOffset;
  ASSERT_TRUE(write({}, inputs, needed + 200).ok());
  EXPECT_EQ(readFile(path()), plain) << "an archive that fits has no ZIP64 record";

  // The steps of 37 move the limit past the sizes and offsets one after another. At 0 no nonzero
  // value fits; at 2516 the 3000-byte entry is too large while the 2000-byte one still fits.
  for (uint64_t limit = 0; limit < needed + 200; limit += 37) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ASSERT_TRUE(write(randomBytes(100, 8), inputs, limit).ok());
    const Bytes file = readFile(path());
    EXPECT_NE(file, plain);
    base::Fd fd(::open(path().c_str(), O_RDONLY));
    const Status read = payload::checkArchive(fd.get(), "archive", payload::ArchiveCheck::kEntries);
    EXPECT_TRUE(read.ok()) << read.message();
  }
}

// An entry said to be small whose data turns out not to fit: its local
// header promised 32-bit sizes, so it is refused, not written wrong.
TEST_F(ZipWriterTest, RefusesAnEntryThatOutgrowsTheSizeItWasGiven) {
  // The stated size of 10 fits under the limit of 1000, so the header is written with 32-bit
  // sizes; the 3000 bytes that follow do not fit.
  std::vector<Input> inputs = {{{"grows", 0, 0, 0, 10}, randomBytes(3000, 6)}};
  EXPECT_EQ(write({}, inputs, 1000).message(),
            "entry grows grew to 3000 bytes while it was read, past the 1000 its size said it "
            "would fit in");
}

// Delivers up to 1000 bytes on the first call and fails from the second on, so the error arrives
// when the entry is already partly read.
class FailingSource : public ByteSource {
 public:
  Status read(unsigned char* buffer, size_t capacity, size_t* count) override {
    if (calls_++ > 0)
      return Status::failure("cannot read bundle /b.zip: Input/output error");
    *count = std::min<size_t>(capacity, 1000);
    std::fill(buffer, buffer + *count, 'x');
    return Status::success();
  }

 private:
  int calls_ = 0;
};

TEST_F(ZipWriterTest, ReadAndWriteErrorsComeBack) {
  base::Fd fd(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  BufferedWriter out(fd.get(), "output " + path());
  ZipWriter zip(out, CompressionPolicy{});
  FailingSource failing;
  EXPECT_EQ(zip.addEntry({"bundle.zip", 0, 0, 0}, failing).message(),
            "cannot read bundle /b.zip: Input/output error");

  // On Linux this device opens normally but fails each write with ENOSPC. Where it is missing, the
  // test is skipped only after the read error above has been checked.
  base::Fd full(::open("/dev/full", O_WRONLY));
  if (!full.valid()) GTEST_SKIP() << "no /dev/full";
  BufferedWriter fullOut(full.get(), "output /dev/full", 1 << 16);
  ZipWriter fullZip(fullOut, CompressionPolicy{});
  // 256 KiB of random bytes do not shrink when deflated, so the output is far more than the 1 <<
  // 16 given to fullOut. The write error must therefore come out of addEntry itself, with no flush
  // to bring it up.
  Bytes data = randomBytes(1 << 18, 9);
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data.data()),
                                       data.size()));
  EXPECT_EQ(fullZip.addEntry({"bundle.zip", 0, 0, 0}, source).message(),
            "cannot write output /dev/full: No space left on device");
}

}  // namespace
}  // namespace packer
