/*
 * Builds and splits paths purely as text, without consulting the file system.
 */
#include "base/path_text.h"

#include <unistd.h>

#include "base/build_constants.h"

namespace base {

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // An empty directory gets the separator too.
  if (path.empty() || path.back() != '/') path += kPathSeparator;
  path += name;
  return path;
}

// Stops at one character, so "//" becomes "/".
std::string withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// With the pid instead of "self", other processes resolve this process's descriptor.
std::string descriptorPath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// A trailing slash counts: "a/b/" gives "a/b".
std::string directoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace base
