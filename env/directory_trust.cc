#include "env/directory_trust.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace env {
namespace {

bool ownedByUsOrRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == geteuid();
}

bool othersControl(const struct stat& status) {
  if (!ownedByUsOrRoot(status)) return true;
  const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return othersMayWrite && (status.st_mode & S_ISVTX) == 0;
}

struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};

}  // namespace

std::optional<std::string> firstDirectoryOthersControl(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) return path;
  const std::string real = resolved.get();
  // "/" first, then each longer prefix that ends a name, the path last.
  std::vector<std::string> levels = {"/"};
  for (size_t at = 1; at <= real.size(); ++at) {
    if (at == real.size() || real[at] == '/') levels.push_back(real.substr(0, at));
  }
  for (const std::string& level : levels) {
    struct stat status {};
    if (lstat(level.c_str(), &status) != 0 || othersControl(status)) return level;
  }
  return std::nullopt;
}

bool othersMayCreateEntriesIn(const std::string& directory) {
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0) return true;
  return !ownedByUsOrRoot(status) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace env
