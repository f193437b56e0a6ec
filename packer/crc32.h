// CRC-32 as ZIP uses it (zlib's crc32: reflected polynomial 0x04c11db7).
// zlib's table-driven code checksums about 4 GB/s, which made the checksum
// the slowest step of storing an incompressible bundle. On CPUs with
// carry-less multiplication the bulk is folded 64 bytes at a time instead;
// zlib's crc32 handles the rest and every other CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace packer {

// Same contract as zlib's crc32: pass 0 to start, the previous result to go
// on.
uint32_t crc32Update(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace packer
