// Paths as text: joining a directory and a name, and cutting a path at its
// last separator. No file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `directory`, then "/" unless it already ends in one, then `name`. The
// empty directory gives "/<name>".
std::string joinPath(std::string_view directory, std::string_view name);

// What holds the last component of `path`: "." for a path without "/", "/"
// for one directly under the root.
std::string directoryOf(std::string_view path);

}  // namespace base
