#include "payload/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "packer/test_files.h"

namespace packer {

using payload::Bytes;
using payload::crc32Update;
using payload::crc32UpdateBy;
using payload::crc32MethodSupported;
using payload::Crc32Method;
namespace {

uint32_t zlibCrc(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

// A way to compute the CRC: one method, or crc32Update's own choice.
struct Way {
  const char* name;
  std::optional<Crc32Method> method;  // nullopt: crc32Update

  uint32_t update(uint32_t crc, const unsigned char* data, size_t size) const {
    return method ? crc32UpdateBy(*method, crc, data, size) : crc32Update(crc, data, size);
  }
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class Crc32WayTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    const Way& way = GetParam();
    if (way.method && !crc32MethodSupported(*way.method))
      GTEST_SKIP() << "this CPU lacks the instructions of " << way.name;
  }
};

// The folding methods take over at 64 bytes (512-bit registers at 256),
// fold 64 (256) bytes per round, then 16-byte blocks, and hand the last
// partial block to zlib: lengths around each of those edges, from starts
// of every alignment within a block and from any previous CRC.
TEST_P(Crc32WayTest, AgreesWithZlibAtEveryEdge) {
  const size_t kLengths[] = {0,   1,   15,  16,  17,  63,  64,  65,  79,  80,
                             127, 128, 191, 255, 256, 257, 271, 319, 320, 383,
                             511, 512, 513, 767, 1024 + 48, 4096 + 3, 65536 + 5};
  const size_t kStarts[] = {0, 1, 7, 8, 15, 33, 63};
  Bytes data = randomBytes(65536 + 128, 1);
  for (size_t length : kLengths) {
    for (size_t start : kStarts) {
      for (uint32_t previous : {0u, 0xffffffffu, static_cast<uint32_t>(length * 2654435761u)}) {
        const unsigned char* p = data.data() + start;
        ASSERT_EQ(GetParam().update(previous, p, length), zlibCrc(previous, p, length))
            << "length " << length << " start " << start << " previous " << previous;
      }
    }
  }
}

// The packer feeds the CRC one read at a time; a chunk boundary may fall
// anywhere within a block or a folding round.
TEST_P(Crc32WayTest, ChunkedEqualsWhole) {
  Bytes data = randomBytes(1 << 20, 2);
  const uint32_t whole = zlibCrc(0, data.data(), data.size());
  const size_t kFirstSteps[] = {1, 17, 63, 64, 65, 255, 256, 257};
  for (size_t first : kFirstSteps) {
    uint32_t chunked = 0;
    size_t done = 0;
    for (size_t step = first; done < data.size(); step = step * 3 + 5) {
      const size_t size = std::min(step, data.size() - done);
      chunked = GetParam().update(chunked, data.data() + done, size);
      done += size;
    }
    EXPECT_EQ(chunked, whole) << "first step " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Crc32WayTest,
    ::testing::Values(Way{"Folding128", Crc32Method::kFolding128},
                      Way{"Folding512", Crc32Method::kFolding512},
                      Way{"Chosen", std::nullopt}),
    [](const ::testing::TestParamInfo<Way>& test) { return std::string(test.param.name); });

TEST(Crc32Test, CheckValue) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(crc32Update(0, text, 9), 0xcbf43926u);
  EXPECT_EQ(crc32Update(0, text, 0), 0u);
}

}  // namespace
}  // namespace packer
