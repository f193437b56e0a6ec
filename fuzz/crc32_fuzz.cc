// The packer's CRC-32 must equal zlib's for every length, alignment,
// starting value and way of splitting the data into calls: unzip refuses an
// entry whose CRC is off, so a wrong one means a broken installer.
//
// Input: bytes 0-3 the starting CRC (little-endian), 4-5 where to split the
// data into two calls, 6 how far to misalign it, 7 which method goes on
// after the split; the rest is the data. Shorter inputs are data alone.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "payload/crc32.h"

namespace {

using Update = uint32_t (*)(uint32_t crc, const unsigned char* data, size_t size);

struct Method {
  const char* name;
  Update update;
};

std::vector<Method> methodsToCheck() {
  std::vector<Method> methods = {{"crc32Update", payload::crc32Update}};
#if FUZZ_CRC32_BY_METHOD
  // Each method the CPU has; the fastest is what crc32Update runs, the
  // others are reachable only this way.
  using payload::Crc32Method;
  if (payload::crc32MethodSupported(Crc32Method::kZlib))
    methods.push_back({"zlib", [](uint32_t crc, const unsigned char* data, size_t size) {
                         return payload::crc32UpdateBy(Crc32Method::kZlib, crc, data, size);
                       }});
  if (payload::crc32MethodSupported(Crc32Method::kFolding128))
    methods.push_back({"folding128", [](uint32_t crc, const unsigned char* data, size_t size) {
                         return payload::crc32UpdateBy(Crc32Method::kFolding128, crc, data, size);
                       }});
  if (payload::crc32MethodSupported(Crc32Method::kFolding512))
    methods.push_back({"folding512", [](uint32_t crc, const unsigned char* data, size_t size) {
                         return payload::crc32UpdateBy(Crc32Method::kFolding512, crc, data, size);
                       }});
#endif
  return methods;
}

void expectEqual(uint32_t got, uint32_t want, const char* method, const char* how, size_t size,
                 size_t split, size_t misalignment) {
  if (got == want) return;
  std::fprintf(stderr, "%s %s: %08x, zlib: %08x (size %zu, split %zu, misaligned by %zu)\n", method,
               how, got, want, size, split, misalignment);
  fuzz::fail("CRC-32 differs from zlib's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Method> methods = methodsToCheck();

  uint32_t start = 0;
  size_t split = size / 2, misalignment = 0, continuation = 0;
  if (size >= 8) {
    start = static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) |
            static_cast<uint32_t>(data[3]) << 24;
    split = static_cast<size_t>(data[4] | data[5] << 8);
    misalignment = data[6] % 64;
    continuation = data[7];
    data += 8;
    size -= 8;
  }
  if (split > size) split %= size + 1;

  // The data ends exactly where its allocation does, so a read past the end
  // is an overflow the sanitizer reports; it starts at the chosen offset
  // from the allocation's alignment.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[misalignment + size]);
  unsigned char* bytes = buffer.get() + misalignment;
  if (size != 0) std::memcpy(bytes, data, size);

  const uint32_t want = static_cast<uint32_t>(crc32_z(start, bytes, size));
  const uint32_t wantFirst = static_cast<uint32_t>(crc32_z(start, bytes, split));
  const Method& next = methods[continuation % methods.size()];
  for (const Method& method : methods) {
    expectEqual(method.update(start, bytes, size), want, method.name, "whole", size, split,
                misalignment);
    uint32_t first = method.update(start, bytes, split);
    expectEqual(first, wantFirst, method.name, "first part", size, split, misalignment);
    expectEqual(method.update(first, bytes + split, size - split), want, method.name,
                "continued by itself", size, split, misalignment);
    expectEqual(next.update(first, bytes + split, size - split), want, next.name,
                "continuing another method", size, split, misalignment);
  }
  return 0;
}
