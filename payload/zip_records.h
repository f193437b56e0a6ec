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

inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1 << 3;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

}  // namespace payload
