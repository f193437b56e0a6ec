// Base64 as minisign writes it: standard alphabet, padded, one line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signing {

// Exactly `size` bytes, or nothing when `text` is not the one canonical
// encoding of `size` bytes: a wrong length, a character outside the
// alphabet, whitespace, misplaced padding and unused bits that are not zero
// all count as malformed, so each value has a single accepted spelling.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text,
                                                       size_t size);

std::string encodeBase64(const unsigned char* data, size_t size);

}  // namespace signing
