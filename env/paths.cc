#include "env/paths.h"

#include <unistd.h>

#include <vector>

namespace env {

std::string executablePath() {
  // readlink does not say whether it truncated, so grow the buffer until
  // the link's text leaves room to spare.
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string directoryPart(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  return path.substr(0, cut);
}

std::string executableDirectory() {
  std::string path = executablePath();
  if (path.empty()) return "";
  return directoryPart(path);
}

}  // namespace env
