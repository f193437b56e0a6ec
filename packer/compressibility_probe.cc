/*
 * Judges from at most 16 KiB of a chunk whether deflating it would pay. The constructor sets up
 * one zlib stream and the buffers that later calls reuse, so an instance can serve only one call
 * at a time. Each verdict copies a sample, measures its byte entropy, and runs the trial deflate
 * only if the entropy stays below the threshold.
 */
#include "packer/compressibility_probe.h"

#include <array>
#include <cmath>
#include <cstring>

namespace packer {
namespace {

// Slices spread over the chunk see more of its variety than one block of
// the same total size.
constexpr size_t kSliceCount = 4;
constexpr size_t kSliceSize = 4 << 10;
constexpr size_t kSampleSize = kSliceCount * kSliceSize;

}  // namespace

double byteEntropy(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::array<size_t, 256> counts{};
  for (size_t i = 0; i < size; ++i) ++counts[data[i]];
  double bits = 0;
  for (size_t count : counts) {
    // log2(0) is minus infinity, and zero times that is NaN, which would spoil the sum.
    if (count == 0) continue;
    double p = static_cast<double>(count) / static_cast<double>(size);
    bits -= p * std::log2(p);
  }
  return bits;
}

CompressibilityProbe::CompressibilityProbe() {
  ready_ = deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) ==
           Z_OK;
  if (!ready_) return;
  sample_.reserve(kSampleSize);
  scratch_.resize(deflateBound(&stream_, kSampleSize));
}

CompressibilityProbe::~CompressibilityProbe() {
  if (ready_) deflateEnd(&stream_);
}

bool CompressibilityProbe::looksIncompressible(const unsigned char* data,
                                               size_t size) {
  if (!ready_ || size < kMinimumChunk) return false;
  if (size <= kSampleSize) {
    sample_.assign(data, data + size);
  } else {
    sample_.clear();
    // Rounding down keeps the last slice inside the chunk. For 1 MiB the stride is (1048576 -
    // 4096) / 3 = 348160, so the last slice starts at 1044480 and ends exactly at the chunk's end.
    size_t stride = (size - kSliceSize) / (kSliceCount - 1);
    for (size_t i = 0; i < kSliceCount; ++i) {
      const unsigned char* slice = data + i * stride;
      sample_.insert(sample_.end(), slice, slice + kSliceSize);
    }
  }
  if (byteEntropy(sample_.data(), sample_.size()) >= kNearUniformBits)
    return true;
  return static_cast<double>(compressedSampleSize()) >
         kIncompressibleRatio * static_cast<double>(sample_.size());
}

size_t CompressibilityProbe::compressedSampleSize() {
  // Drops the previous sample's history but keeps the allocated state and the level.
  deflateReset(&stream_);
  stream_.next_in = sample_.data();
  stream_.avail_in = static_cast<uInt>(sample_.size());
  stream_.next_out = scratch_.data();
  stream_.avail_out = static_cast<uInt>(scratch_.size());
  // The scratch buffer holds the deflate bound of a whole sample, so one
  // call finishes.
  deflate(&stream_, Z_FINISH);
  return scratch_.size() - stream_.avail_out;
}

}  // namespace packer
