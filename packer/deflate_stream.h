// One entry's raw deflate stream (method 8, no zlib header), written into a
// BufferedWriter. With an adaptive policy each chunk is first shown to a
// CompressibilityProbe; chunks that would not shrink go out as deflate's
// stored blocks (level 0), which costs little more than a copy.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "packer/buffered_writer.h"
#include "packer/compressibility_probe.h"
#include "packer/status.h"

namespace packer {

struct CompressionPolicy {
  static constexpr int kDefaultLevel = 6;

  int level = kDefaultLevel;
  // Drop to level 0 for chunks that do not compress. Off when the user asked
  // for an exact level.
  bool adaptive = true;
};

// How the chunks were treated, for callers who want to know.
struct DeflateStats {
  uint64_t storedChunks = 0;
  uint64_t compressedChunks = 0;
};

class DeflateStream {
 public:
  explicit DeflateStream(CompressionPolicy policy);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  Status start();
  // Compresses one chunk of input; the probe judges each call's data as a
  // whole, so callers pass chunks of about a megabyte.
  Status write(const unsigned char* data, size_t size, BufferedWriter& out);
  Status finish(BufferedWriter& out);

  const DeflateStats& stats() const { return stats_; }

 private:
  Status useLevel(int level, BufferedWriter& out);
  Status run(int flush, BufferedWriter& out);

  CompressionPolicy policy_;
  z_stream stream_{};
  bool started_ = false;
  int currentLevel_;
  CompressibilityProbe probe_;
  DeflateStats stats_;
};

}  // namespace packer
