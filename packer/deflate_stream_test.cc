/*
 * Pushes chunks through a DeflateStream into a temporary file, reads the file back and inflates
 * it, so each test compares what a decoder would see with what went in. The chunk counters and the
 * compressed size then show which level the stream chose.
 */
#include "packer/deflate_stream.h"

#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/owned_handles.h"
#include "packer/test_files.h"
#include "packer/test_zip_reader.h"

namespace packer {
namespace {

constexpr size_t kChunk = 1 << 20;

Bytes inflateRaw(const Bytes& compressed) {
  // Qualified because the overload defined here hides the two-argument one of the enclosing
  // namespace.
  return packer::inflateRaw(compressed.data(), compressed.size());
}

class DeflateStreamTest : public ::testing::Test {
 protected:
  // Deflates `chunks` one write() each and returns the raw stream.
  Bytes compress(CompressionPolicy policy, const std::vector<Bytes>& chunks,
                 DeflateStats* stats = nullptr) {
    std::string path = dir_.file("deflated");
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    BufferedWriter out(fd.get(), "test output", 64 << 10);
    DeflateStream stream(policy);
    EXPECT_TRUE(stream.start().ok());
    for (const Bytes& chunk : chunks)
      EXPECT_TRUE(stream.write(chunk.data(), chunk.size(), out).ok());
    EXPECT_TRUE(stream.finish(out).ok());
    // finish() only commits its last output to the writer's buffer. The file is read while the
    // writer still exists, so the flush has to come first.
    EXPECT_TRUE(out.flush().ok());
    if (stats != nullptr) *stats = stream.stats();
    return readFile(path);
  }

  static Bytes joined(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }

  TempDir dir_;
};

// Switching levels mid-stream is where zlib is easiest to misuse: output
// pending from the old level must not be lost or reordered.
TEST_F(DeflateStreamTest, SwitchesLevelPerChunkAndStaysDecodable) {
  // The levels run 6, 0, 0, 6, 0, 6, 6, which makes four switches and one repeat of each level.
  // The 777-byte chunk is below the probe's minimum and so counts as compressed.
  std::vector<Bytes> chunks = {
      textBytes(kChunk, 1), randomBytes(kChunk, 2), randomBytes(kChunk, 3),
      textBytes(kChunk, 4), randomBytes(kChunk / 3, 5), textBytes(777, 6),
      textBytes(kChunk, 7)};
  DeflateStats stats;
  Bytes compressed = compress(CompressionPolicy{}, chunks, &stats);
  EXPECT_EQ(inflateRaw(compressed), joined(chunks));
  EXPECT_EQ(stats.storedChunks, 3u);
  EXPECT_EQ(stats.compressedChunks, 4u);
}

TEST_F(DeflateStreamTest, IncompressibleDataCostsAlmostNothingExtra) {
  std::vector<Bytes> chunks = {randomBytes(kChunk, 8), randomBytes(kChunk, 9)};
  Bytes compressed = compress(CompressionPolicy{}, chunks);
  EXPECT_EQ(inflateRaw(compressed), joined(chunks));
  // Stored blocks add 5 bytes per 64 KiB.
  EXPECT_LE(compressed.size(), 2 * kChunk + 2 * kChunk / 1000);
}

TEST_F(DeflateStreamTest, CompressibleDataShrinksLikeLevelSix) {
  Bytes text = textBytes(3 * kChunk, 10);
  std::vector<Bytes> chunks = {Bytes(text.begin(), text.begin() + kChunk),
                               Bytes(text.begin() + kChunk, text.end())};
  Bytes compressed = compress(CompressionPolicy{}, chunks);
  EXPECT_EQ(inflateRaw(compressed), text);
  // compress2 wraps its output in a zlib header and checksum, six bytes that the raw stream lacks;
  // the one percent of slack below is for differences in block layout.
  uLongf oneShotSize = compressBound(static_cast<uLong>(text.size()));
  Bytes oneShot(oneShotSize);
  ASSERT_EQ(compress2(oneShot.data(), &oneShotSize, text.data(),
                      static_cast<uLong>(text.size()), 6),
            Z_OK);
  EXPECT_LE(compressed.size(), oneShotSize * 101 / 100);
}

TEST_F(DeflateStreamTest, ExplicitLevelAppliesToAllData) {
  std::vector<Bytes> chunks = {textBytes(kChunk, 11), randomBytes(kChunk, 12)};
  for (int level : {0, 1, 9}) {
    DeflateStats stats;
    Bytes compressed = compress(CompressionPolicy{level, false}, chunks, &stats);
    EXPECT_EQ(inflateRaw(compressed), joined(chunks)) << "level " << level;
    // The counter records the probe's decisions, not deflate's block types. Without the adaptive
    // policy the probe is not asked, so this stays zero even at level 0.
    EXPECT_EQ(stats.storedChunks, 0u);
    if (level == 0) {
      EXPECT_GT(compressed.size(), 2 * kChunk);
    } else {
      // The random half cannot shrink, so staying under 1.5 MiB means the text fell to less than
      // half its size.
      EXPECT_LT(compressed.size(), kChunk + kChunk / 2) << "level " << level;
    }
  }
}

TEST_F(DeflateStreamTest, EmptyInputIsAValidStream) {
  // No write() takes place, so finish() alone must emit the final block that ends a deflate
  // stream.
  Bytes compressed = compress(CompressionPolicy{}, {});
  EXPECT_TRUE(inflateRaw(compressed).empty());
}

}  // namespace
}  // namespace packer
