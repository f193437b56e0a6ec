// Application packages are mostly ZIP files whose members are compressed
// already; deflating them again at level 6 burns time for nothing. The probe
// looks at a small sample of a chunk and reports whether the chunk is worth
// compressing at all.
//
// Two stages keep it cheap where it runs most: the byte histogram of the
// sample settles the usual case, data that is compressed already and so
// near-uniform. Anything else is compressed at the fastest level, which also
// notices repeats that a histogram cannot see. Compressing the sample for
// every chunk would cost several times as much as copying the data. The one
// blind spot: compressed data repeated within deflate's 32 KiB window looks
// near-uniform too and goes out stored; packages rarely hold such runs.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <vector>

namespace packer {

class CompressibilityProbe {
 public:
  // Sample compressed to input above this ratio: not worth compressing.
  static constexpr double kIncompressibleRatio = 0.97;
  // Sample entropy at or above this many bits per byte: compressed already.
  // A 16 KiB sample of random bytes measures about 7.99.
  static constexpr double kNearUniformBits = 7.9;
  // Chunks this small are cheap to compress whatever they hold.
  static constexpr size_t kMinimumChunk = 4096;

  CompressibilityProbe();
  ~CompressibilityProbe();
  CompressibilityProbe(const CompressibilityProbe&) = delete;
  CompressibilityProbe& operator=(const CompressibilityProbe&) = delete;

  // True when compressing `data` would hardly shrink it. Any doubt, such as
  // a probe that failed to initialise, answers false: compress as usual.
  bool looksIncompressible(const unsigned char* data, size_t size);

 private:
  size_t compressedSampleSize();

  z_stream stream_{};
  bool ready_ = false;
  std::vector<unsigned char> sample_;
  std::vector<unsigned char> scratch_;
};

// Shannon entropy of the bytes' frequencies, in bits per byte (0 to 8).
double byteEntropy(const unsigned char* data, size_t size);

}  // namespace packer
