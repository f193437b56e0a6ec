// How much room a file system has left, for the lines that say it is full.
#pragma once

#include <optional>
#include <string>

namespace env {

// The bytes an unprivileged user may still write on the file system of
// `path`; nothing when that cannot be found out.
std::optional<double> freeBytesAt(const std::string& path);
// The same for the file system of the open file `fd`.
std::optional<double> freeBytesOf(int fd);

}  // namespace env
