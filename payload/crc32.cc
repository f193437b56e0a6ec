#include "payload/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define PACKER_CRC32_FOLDING 1
#endif

namespace payload {
namespace {

#if PACKER_CRC32_FOLDING

// Folding (after Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ") multiplies 128-bit lanes by x^n mod P so that they line up with
// data further on, then reduces the last lane to 32 bits. The constants are
// derived here rather than copied, from P and the distances they bridge;
// CRC-32 works on bit-reflected data, so they are reflected too.

constexpr uint64_t kPolynomial = 0x104c11db7;  // x^32 + ... + 1

constexpr uint64_t reflect(uint64_t value, int bits) {
  uint64_t out = 0;
  for (int i = 0; i < bits; ++i)
    if (value & (uint64_t{1} << i)) out |= uint64_t{1} << (bits - 1 - i);
  return out;
}

constexpr uint64_t xPowerModP(int n) {
  uint64_t remainder = 1;
  for (int i = 0; i < n; ++i) {
    remainder <<= 1;
    if (remainder & (uint64_t{1} << 32)) remainder ^= kPolynomial;
  }
  return remainder;
}

// Reflected x^n mod P, placed so that a carry-less product with a reflected
// 64-bit lane lands in the right bits.
constexpr uint64_t foldConstant(int n) {
  return reflect(xPowerModP(n), 32) << 1;
}

// floor(x^64 / P), for the final Barrett reduction. The first step of the
// long division takes x^64 off and leaves x^32 * (P - x^32), which fits in
// 64 bits; the remaining steps never go above bit 63.
constexpr uint64_t barrettQuotient() {
  uint64_t remainder = (kPolynomial & 0xffffffff) << 32;
  uint64_t quotient = uint64_t{1} << 32;
  for (int i = 63; i >= 32; --i) {
    if ((remainder >> i) & 1) {
      remainder ^= kPolynomial << (i - 32);
      quotient |= uint64_t{1} << (i - 32);
    }
  }
  return quotient;
}

// Constants that carry a 128-bit lane `distance` bits further on: the low
// half of the lane lies 64 bits before the high half.
struct FoldPair {
  uint64_t low;
  uint64_t high;
};

constexpr FoldPair foldPair(int distance) {
  return {foldConstant(distance + 32), foldConstant(distance - 32)};
}

constexpr FoldPair kFold512 = foldPair(4 * 128);
constexpr FoldPair kFold128 = foldPair(128);
constexpr uint64_t kFold64 = foldConstant(64);
constexpr uint64_t kReflectedPolynomial = reflect(kPolynomial, 33);
constexpr uint64_t kReflectedQuotient = reflect(barrettQuotient(), 33);

constexpr size_t kFoldMinimum = 64;

#define PACKER_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define PACKER_WIDE_TARGET \
  __attribute__((target("pclmul,sse4.1,avx512f,avx512vl,vpclmulqdq")))

PACKER_CLMUL_TARGET inline __m128i pairVector(FoldPair pair) {
  return _mm_set_epi64x(static_cast<long long>(pair.high),
                        static_cast<long long>(pair.low));
}

PACKER_CLMUL_TARGET inline __m128i fold(__m128i lane, __m128i constants,
                                        __m128i next) {
  __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

PACKER_CLMUL_TARGET inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the remaining 16-byte blocks into `lane` and reduces it to the
// inverted CRC.
PACKER_CLMUL_TARGET uint32_t finishLane(__m128i lane, const unsigned char* data,
                                        size_t size) {
  __m128i constants = pairVector(kFold128);
  while (size >= 16) {
    lane = fold(lane, constants, load(data));
    data += 16;
    size -= 16;
  }

  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i product = _mm_clmulepi64_si128(lane, constants, 0x10);
  lane = _mm_xor_si128(_mm_srli_si128(lane, 8), product);
  __m128i shifted = _mm_srli_si128(lane, 4);
  lane = _mm_clmulepi64_si128(
      _mm_and_si128(lane, low32),
      _mm_set_epi64x(0, static_cast<long long>(kFold64)), 0x00);
  lane = _mm_xor_si128(lane, shifted);

  // 64 bits to 32, by Barrett reduction.
  constants = _mm_set_epi64x(static_cast<long long>(kReflectedQuotient),
                             static_cast<long long>(kReflectedPolynomial));
  __m128i estimate = _mm_clmulepi64_si128(_mm_and_si128(lane, low32),
                                          constants, 0x10);
  estimate = _mm_clmulepi64_si128(_mm_and_si128(estimate, low32), constants,
                                  0x00);
  lane = _mm_xor_si128(lane, estimate);
  return static_cast<uint32_t>(_mm_extract_epi32(lane, 1));
}

// `state` is the inverted CRC, as inside zlib; `size` is a multiple of 16
// and at least 64. Returns the new inverted CRC.
PACKER_CLMUL_TARGET uint32_t foldBlocks(uint32_t state,
                                        const unsigned char* data,
                                        size_t size) {
  __m128i lane0 = _mm_xor_si128(
      load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i lane1 = load(data + 16);
  __m128i lane2 = load(data + 32);
  __m128i lane3 = load(data + 48);
  data += 64;
  size -= 64;

  // Four lanes run in parallel, each folded across 512 bits.
  __m128i constants = pairVector(kFold512);
  while (size >= 64) {
    lane0 = fold(lane0, constants, load(data));
    lane1 = fold(lane1, constants, load(data + 16));
    lane2 = fold(lane2, constants, load(data + 32));
    lane3 = fold(lane3, constants, load(data + 48));
    data += 64;
    size -= 64;
  }

  constants = pairVector(kFold128);
  __m128i lane = fold(lane0, constants, lane1);
  lane = fold(lane, constants, lane2);
  lane = fold(lane, constants, lane3);
  return finishLane(lane, data, size);
}

// The same folding with 512-bit registers, four 128-bit lanes each.
constexpr size_t kWideMinimum = 256;
constexpr FoldPair kFold2048 = foldPair(4 * 512);
constexpr FoldPair kFoldWide512 = foldPair(512);

PACKER_WIDE_TARGET inline __m512i widePairVector(FoldPair pair) {
  auto low = static_cast<long long>(pair.low);
  auto high = static_cast<long long>(pair.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

PACKER_WIDE_TARGET inline __m512i wideLoad(const unsigned char* p) {
  return _mm512_loadu_si512(p);
}

PACKER_WIDE_TARGET inline __m512i wideFold(__m512i lanes, __m512i constants,
                                           __m512i next) {
  __m512i low = _mm512_clmulepi64_epi128(lanes, constants, 0x00);
  __m512i high = _mm512_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // a ^ b ^ c
}

// `size` is a multiple of 16 and at least 256.
PACKER_WIDE_TARGET uint32_t wideFoldBlocks(uint32_t state,
                                           const unsigned char* data,
                                           size_t size) {
  __m512i lanes0 = _mm512_xor_si512(
      wideLoad(data), _mm512_zextsi128_si512(
                          _mm_cvtsi32_si128(static_cast<int>(state))));
  __m512i lanes1 = wideLoad(data + 64);
  __m512i lanes2 = wideLoad(data + 128);
  __m512i lanes3 = wideLoad(data + 192);
  data += 256;
  size -= 256;

  __m512i constants = widePairVector(kFold2048);
  while (size >= 256) {
    lanes0 = wideFold(lanes0, constants, wideLoad(data));
    lanes1 = wideFold(lanes1, constants, wideLoad(data + 64));
    lanes2 = wideFold(lanes2, constants, wideLoad(data + 128));
    lanes3 = wideFold(lanes3, constants, wideLoad(data + 192));
    data += 256;
    size -= 256;
  }

  constants = widePairVector(kFoldWide512);
  __m512i lanes = wideFold(lanes0, constants, lanes1);
  lanes = wideFold(lanes, constants, lanes2);
  lanes = wideFold(lanes, constants, lanes3);
  while (size >= 64) {
    lanes = wideFold(lanes, constants, wideLoad(data));
    data += 64;
    size -= 64;
  }

  // Four 128-bit lanes, 384, 256 and 128 bits before the last one.
  alignas(64) unsigned char parts[64];
  _mm512_store_si512(parts, lanes);
  __m128i lane = fold(load(parts), pairVector(foldPair(384)), load(parts + 48));
  lane = fold(load(parts + 16), pairVector(foldPair(256)), lane);
  lane = fold(load(parts + 32), pairVector(kFold128), lane);
  return finishLane(lane, data, size);
}

bool hasWideCarrylessMultiply() {
  static const bool supported = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("vpclmulqdq");
  return supported;
}

bool hasCarrylessMultiply() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif  // PACKER_CRC32_FOLDING

uint32_t zlibCrc32(uint32_t crc, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

Crc32Method fastestMethod() {
  static const Crc32Method fastest =
      crc32MethodSupported(Crc32Method::kFolding512)   ? Crc32Method::kFolding512
      : crc32MethodSupported(Crc32Method::kFolding128) ? Crc32Method::kFolding128
                                                       : Crc32Method::kZlib;
  return fastest;
}

}  // namespace

bool crc32MethodSupported(Crc32Method method) {
#if PACKER_CRC32_FOLDING
  if (method == Crc32Method::kFolding128) return hasCarrylessMultiply();
  if (method == Crc32Method::kFolding512)
    return hasCarrylessMultiply() && hasWideCarrylessMultiply();
#endif
  return method == Crc32Method::kZlib;
}

uint32_t crc32UpdateBy(Crc32Method method, uint32_t crc, const unsigned char* data,
                       size_t size) {
#if PACKER_CRC32_FOLDING
  if (method != Crc32Method::kZlib && size >= kFoldMinimum) {
    size_t bulk = size & ~size_t{15};
    crc = method == Crc32Method::kFolding512 && size >= kWideMinimum
              ? ~wideFoldBlocks(~crc, data, bulk)
              : ~foldBlocks(~crc, data, bulk);
    data += bulk;
    size -= bulk;
  }
#else
  (void)method;
#endif
  return zlibCrc32(crc, data, size);
}

uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t size) {
  return crc32UpdateBy(fastestMethod(), crc, data, size);
}

}  // namespace payload
