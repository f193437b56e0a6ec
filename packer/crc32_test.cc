#include "packer/crc32.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "packer/test_files.h"

namespace packer {
namespace {

uint32_t zlibCrc(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

TEST(Crc32Test, CheckValue) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(crc32Update(0, text, 9), 0xcbf43926u);
  EXPECT_EQ(crc32Update(0, text, 0), 0u);
}

// The folding paths take over at 64 and 256 bytes and hand the last partial
// block to zlib; sizes and alignments around those edges must all agree
// with zlib, from any starting CRC.
TEST(Crc32Test, AgreesWithZlibAcrossSizesAndAlignments) {
  Bytes data = randomBytes(4096 + 64, 1);
  for (size_t size = 0; size <= 1100; ++size) {
    for (size_t offset : {0, 1, 7, 15, 33}) {
      uint32_t start = static_cast<uint32_t>(size * 2654435761u);
      ASSERT_EQ(crc32Update(start, data.data() + offset, size),
                zlibCrc(start, data.data() + offset, size))
          << "size " << size << " offset " << offset;
    }
  }
  ASSERT_EQ(crc32Update(0, data.data() + 3, 4096),
            zlibCrc(0, data.data() + 3, 4096));
}

TEST(Crc32Test, ChunkedEqualsWhole) {
  Bytes data = randomBytes(3 << 20, 2);
  uint32_t whole = zlibCrc(0, data.data(), data.size());
  uint32_t chunked = 0;
  size_t done = 0;
  for (size_t step = 1; done < data.size(); step = step * 3 + 5) {
    size_t size = std::min(step, data.size() - done);
    chunked = crc32Update(chunked, data.data() + done, size);
    done += size;
  }
  EXPECT_EQ(chunked, whole);
}

}  // namespace
}  // namespace packer
