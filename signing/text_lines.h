// The line structure of minisign's small text files.
#pragma once

#include <string_view>
#include <vector>

namespace signing {

// The lines of `text`, split at LF. A line end closes a line rather than
// opening another, so "a\n" is one line and "a\n\n" is two ("a" and ""); the
// last line may lack one. Carriage returns at the end of a line are dropped,
// as minisign drops them, which takes CRLF line ends too; one inside a line
// stays.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace signing
