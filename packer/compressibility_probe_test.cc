/*
 * Checks the probe's verdicts on generated data whose compressibility is known beforehand, and the
 * entropy function on histograms simple enough to work out by hand. One probe judges all the cases
 * in turn, so state left over from an earlier sample could show up as a wrong verdict.
 */
#include "packer/compressibility_probe.h"

#include <gtest/gtest.h>

#include "packer/test_files.h"

namespace packer {
namespace {

// Random bytes drawn from `alphabet` values: Huffman coding alone saves
// about log2(alphabet)/8, and there are no repeats to find.
Bytes restrictedAlphabet(size_t size, unsigned alphabet, uint32_t seed) {
  // With 230 values, bytes 230 to 255 wrap onto 0 to 25, which then come up twice as often; the
  // entropy is about 7.8 bits, just under the 7.9 threshold. With 128 it is 7 bits.
  Bytes bytes = randomBytes(size, seed);
  for (unsigned char& byte : bytes)
    byte = static_cast<unsigned char>(byte % alphabet);
  return bytes;
}

// The block must not be empty, or the loop would never end. The last copy is cut to fit.
Bytes repeated(const Bytes& block, size_t size) {
  Bytes bytes;
  while (bytes.size() < size) bytes.insert(bytes.end(), block.begin(), block.end());
  bytes.resize(size);
  return bytes;
}

struct ProbeCase {
  const char* name;
  Bytes data;
  bool incompressible;
};

TEST(CompressibilityProbeTest, TellsWhatIsWorthCompressing) {
  const size_t kMiB = 1 << 20;
  Bytes halfText = textBytes(kMiB, 3);
  Bytes noise = randomBytes(kMiB / 2, 4);
  // The probe's slices start at 0, 348160, 696320 and 1044480, so two fall in the text and two in
  // the noise.
  std::copy(noise.begin(), noise.end(), halfText.begin() + kMiB / 2);
  const ProbeCase cases[] = {
      {"random", randomBytes(kMiB, 1), true},
      {"text", textBytes(kMiB, 2), false},
      {"zeros", Bytes(kMiB, 0), false},
      {"half text, half random", halfText, false},
      // Near-uniform but not uniform: left to the fast compressor, which
      // saves only about 1.5%.
      {"230 byte values", restrictedAlphabet(kMiB, 230, 5), true},
      {"128 byte values", restrictedAlphabet(kMiB, 128, 6), false},
      {"short random block repeated", repeated(randomBytes(100, 7), kMiB),
       false},
      {"small random chunk", randomBytes(3000, 8), false},
      {"random chunk just big enough", randomBytes(5000, 9), true},
  };
  CompressibilityProbe probe;
  for (const ProbeCase& c : cases) {
    EXPECT_EQ(probe.looksIncompressible(c.data.data(), c.data.size()),
              c.incompressible)
        << c.name;
  }
}

TEST(CompressibilityProbeTest, ByteEntropy) {
  // Each value occurs four times in 1024 bytes, so p is 1/256 and the sum is 256 * 8/256 = 8.
  Bytes allValues(size_t{256} * 4);
  for (size_t i = 0; i < allValues.size(); ++i)
    allValues[i] = static_cast<unsigned char>(i);
  EXPECT_DOUBLE_EQ(byteEntropy(allValues.data(), allValues.size()), 8.0);
  Bytes twoValues = {1, 2, 1, 2};
  EXPECT_DOUBLE_EQ(byteEntropy(twoValues.data(), twoValues.size()), 1.0);
  EXPECT_DOUBLE_EQ(byteEntropy(allValues.data(), 1), 0.0);
  EXPECT_DOUBLE_EQ(byteEntropy(allValues.data(), 0), 0.0);
}

}  // namespace
}  // namespace packer
