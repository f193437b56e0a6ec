// ZIP and x86-64 ELF both store multi-byte fields little-endian. Fields go
// through these helpers byte by byte, so the code never depends on the host's
// byte order or on struct layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace payload {

using Bytes = std::vector<unsigned char>;

inline void put8(Bytes& out, uint8_t value) { out.push_back(value); }

inline void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

inline void put32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

inline uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) |
         (static_cast<uint64_t>(get32(p + 4)) << 32);
}

}  // namespace payload
