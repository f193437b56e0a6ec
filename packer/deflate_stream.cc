#include "packer/deflate_stream.h"

#include <algorithm>
#include <climits>
#include <string>

namespace packer {
namespace {

// Least room given to zlib per call; far more than a stored block and its
// header, so level 0 copies straight from input to output.
constexpr size_t kOutputRoom = 256 << 10;
constexpr int kRawDeflateWindowBits = -15;
constexpr int kMemLevel = 8;
constexpr int kParamsAttempts = 8;

Status zlibFailure(const char* step, int code) {
  return Status::failure(std::string("zlib ") + step + " failed (code " +
                         std::to_string(code) + ")");
}

uInt outputRoom(BufferedWriter& out) {
  return static_cast<uInt>(std::min<size_t>(out.spareSize(), UINT_MAX));
}

}  // namespace

DeflateStream::DeflateStream(CompressionPolicy policy)
    : policy_(policy), currentLevel_(policy.level) {}

DeflateStream::~DeflateStream() {
  if (started_) deflateEnd(&stream_);
}

Status DeflateStream::start() {
  int code = deflateInit2(&stream_, policy_.level, Z_DEFLATED,
                          kRawDeflateWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return zlibFailure("deflateInit2", code);
  started_ = true;
  return Status::success();
}

Status DeflateStream::write(const unsigned char* data, size_t size,
                            BufferedWriter& out) {
  if (size == 0) return Status::success();
  if (policy_.adaptive) {
    bool store = probe_.looksIncompressible(data, size);
    ++(store ? stats_.storedChunks : stats_.compressedChunks);
    Status status = useLevel(store ? 0 : policy_.level, out);
    if (!status.ok()) return status;
  } else {
    ++stats_.compressedChunks;
  }
  while (size > 0) {
    // avail_in is 32 bits wide.
    size_t step = std::min<size_t>(size, UINT_MAX);
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(step);
    Status status = run(Z_NO_FLUSH, out);
    if (!status.ok()) return status;
    data += step;
    size -= step;
  }
  return Status::success();
}

Status DeflateStream::finish(BufferedWriter& out) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  return run(Z_FINISH, out);
}

// deflateParams compresses pending input with the old level before it
// switches, and refuses (Z_BUF_ERROR) when that output does not fit. Ending
// the current block first leaves it nothing to flush.
Status DeflateStream::useLevel(int level, BufferedWriter& out) {
  if (level == currentLevel_) return Status::success();
  stream_.avail_in = 0;
  Status status = run(Z_BLOCK, out);
  if (!status.ok()) return status;
  for (int attempt = 0; attempt < kParamsAttempts; ++attempt) {
    status = out.reserve(kOutputRoom);
    if (!status.ok()) return status;
    stream_.next_out = out.spare();
    stream_.avail_out = outputRoom(out);
    uInt before = stream_.avail_out;
    int code = deflateParams(&stream_, level, Z_DEFAULT_STRATEGY);
    out.commit(before - stream_.avail_out);
    if (code == Z_OK) {
      currentLevel_ = level;
      return Status::success();
    }
    if (code != Z_BUF_ERROR) return zlibFailure("deflateParams", code);
  }
  return zlibFailure("deflateParams", Z_BUF_ERROR);
}

// Drives deflate until it has taken all input and, for Z_FINISH, ended the
// stream. Output lands directly in the writer's buffer.
Status DeflateStream::run(int flush, BufferedWriter& out) {
  for (;;) {
    Status status = out.reserve(kOutputRoom);
    if (!status.ok()) return status;
    stream_.next_out = out.spare();
    stream_.avail_out = outputRoom(out);
    uInt before = stream_.avail_out;
    int code = deflate(&stream_, flush);
    out.commit(before - stream_.avail_out);
    if (code == Z_STREAM_ERROR) return zlibFailure("deflate", code);
    if (flush == Z_FINISH) {
      if (code == Z_STREAM_END) return Status::success();
    } else if (stream_.avail_out != 0 && stream_.avail_in == 0) {
      return Status::success();
    }
  }
}

}  // namespace packer
