// Whether a file that should be a ZIP archive is one, and if not, what it
// is in words: a download that a proxy or a network's sign-in page
// answered is an HTML page, not a damaged archive.
#pragma once

#include <optional>
#include <string>

namespace payload {

// Nothing when the file ends with a ZIP end record (as every ZIP archive
// does, whatever precedes it) or cannot be read; otherwise what it holds
// instead: "an HTML page", "an empty file", or its size and first few
// bytes, escaped.
std::optional<std::string> whatArrivedInsteadOfZip(int fd);

}  // namespace payload
