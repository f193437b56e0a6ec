/*
 * Filters unzip's standard error one line at a time: the handler built here drops a line holding
 * the full-disk question and hands on the others with the archive renamed. Nothing is remembered
 * between lines.
 */
#include "env/unzip_lines.h"

#include <utility>

namespace env {

std::string withArchiveName(const std::string& line, const std::string& internalName,
                            const std::string& shownName) {
  // An empty name would match at `start` without moving it on, and the loop below would never end.
  if (internalName.empty()) return line;
  std::string renamed;
  size_t start = 0;
  for (size_t at; (at = line.find(internalName, start)) != std::string::npos;) {
    const size_t after = at + internalName.size();
    // "/proc/1/fd/3" is not the start of "/proc/1/fd/35".
    const bool longerNumber = after < line.size() && line[after] >= '0' && line[after] <= '9';
    renamed.append(line, start, at - start);
    renamed += longerNumber ? internalName : shownName;
    start = after;
  }
  renamed += line.substr(start);
  return renamed;
}

bool isDiskFullQuestion(const std::string& line) {
  return line.find("write error (disk full?).  Continue? (y/n/^C)") != std::string::npos;
}

LineHandler unzipLinesFor(const std::string& internalName, const std::string& shownName,
                          LineHandler pass) {
  // The names are captured by copy, so the handler may outlive the strings given here.
  return [internalName, shownName, pass = std::move(pass)](const std::string& line) {
    if (!isDiskFullQuestion(line)) pass(withArchiveName(line, internalName, shownName));
  };
}

}  // namespace env
