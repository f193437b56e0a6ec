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

// `path` without the separators that end it, as a user writes a directory;
// "/" itself stays.
std::string withoutTrailingSeparators(std::string_view path);

// The name under /proc by which this process reaches what its descriptor
// `fd` holds, without another lookup of the name it was opened by.
std::string descriptorPath(int fd);

}  // namespace base
