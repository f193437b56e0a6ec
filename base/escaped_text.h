// File names, URLs and bytes from files may hold line breaks or other
// control characters; the user must still get exactly one line per error.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` with line breaks, tabs, other C0/C1 controls, DEL, the characters
// that reorder or steer a terminal and bytes that are no well-formed UTF-8
// spelt out as escapes; everything else, UTF-8 included, as it is.
std::string escapeControlCharacters(std::string_view text);

// The same, but line feeds kept: for whole messages on their way to the
// terminal, some of which are documented to span lines. Whatever outside
// text a message carries is then shown, never obeyed, by the terminal.
std::string escapeControlCharactersKeepingLines(std::string_view text);

}  // namespace base
