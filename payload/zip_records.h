// The values of the ZIP format that the writer and the --inspect reader must
// agree on: record signatures, flag bits, compression methods (PKWARE's
// APPNOTE.TXT, sections 4.3 and 4.4).
#pragma once

#include <cstdint>

namespace payload {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
// ZIP64 (APPNOTE 4.3.14, 4.3.15, 4.5.3): an end record and its locator in
// front of the end record, and an extra field with the 64-bit values of
// whichever 32-bit fields hold 0xffffffff (0xffff for counts).
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr uint16_t kZip64ExtraTag = 0x0001;
inline constexpr uint32_t kZip64Marker32 = 0xffffffff;
inline constexpr uint16_t kZip64Marker16 = 0xffff;

inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

}  // namespace payload
