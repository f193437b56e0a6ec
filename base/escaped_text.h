// File names, URLs and bytes from files may hold line breaks or other
// control characters; the user must still get exactly one line per error.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with line breaks, tabs, other C0/C1 controls and the characters
// that reorder or steer a terminal spelt out as escapes; everything else,
// UTF-8 included, as it is.
std::string escapeControlCharacters(std::string_view text);

}  // namespace base
