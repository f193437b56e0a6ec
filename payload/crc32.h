// CRC-32 as ZIP uses it (zlib's crc32: reflected polynomial 0x04c11db7).
// zlib's table-driven code checksums about 4 GB/s, which made the checksum
// the slowest step of storing an incompressible bundle. On CPUs with
// carry-less multiplication the bulk is folded 64 bytes at a time instead;
// zlib's crc32 handles the rest and every other CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

// Same contract as zlib's crc32: pass 0 to start, the previous result to go
// on. Takes the fastest method the CPU has.
uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t size);

// The methods crc32Update chooses from. A machine runs only the fastest it
// has, so the others are reachable here: each can then be checked on any
// machine that has it, not only on one whose CPU lacks the next faster.
enum class Crc32Method {
  kZlib,        // any CPU
  kFolding128,  // carry-less multiplication on 128-bit registers
  kFolding512,  // the same on 512-bit registers
};

// Whether this CPU can run `method`, by the test crc32Update chooses by.
bool crc32MethodSupported(Crc32Method method);

// crc32Update by `method`, which must be supported: otherwise the CPU
// faults on the first instruction it lacks.
uint32_t crc32UpdateBy(Crc32Method method, uint32_t crc, const unsigned char* data,
                       size_t size);

}  // namespace payload
