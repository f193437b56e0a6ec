#include "env/directory_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace env {
namespace {

using Outcome = TrustWalk::Outcome;

bool ownedByUsOrRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == geteuid();
}

bool othersMayWrite(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool othersCanRenameIn(const struct stat& directory) {
  return !ownedByUsOrRoot(directory) ||
         (othersMayWrite(directory) && (directory.st_mode & S_ISVTX) == 0);
}

// fstat as it works on an O_PATH descriptor on every kernel that has one.
bool statOpen(int fd, struct stat* status) {
  return fstatat(fd, "", status, AT_EMPTY_PATH) == 0;
}

// The names of `path` in order; empty ones (from "//" or a trailing "/")
// are left out, "." and ".." kept for the walk to apply.
void prependNames(const std::string& path, std::deque<std::string>* names) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) found.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  names->insert(names->begin(), found.begin(), found.end());
}

std::string workingDirectory() {
  std::vector<char> buffer(PATH_MAX);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  return buffer.data();
}

// The directories walked so far, "/" first, each opened below the one
// before it.
class WalkedDirectories {
 public:
  bool startAtRoot() {
    levels_.clear();
    names_.clear();
    base::Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return false;
    levels_.push_back(std::move(root));
    return true;
  }
  int current() const { return levels_.back().get(); }
  void enter(base::Fd directory, const std::string& name) {
    levels_.push_back(std::move(directory));
    names_.push_back(name);
  }
  // ".." is the directory actually walked through, not a name looked up
  // again: "/.." stays "/".
  void leave() {
    if (names_.empty()) return;
    levels_.pop_back();
    names_.pop_back();
  }
  std::string pathOf(const std::string& name) const {
    std::string path = currentPath();
    return path == "/" ? "/" + name : path + "/" + name;
  }
  std::string currentPath() const {
    if (names_.empty()) return "/";
    std::string path;
    for (const std::string& name : names_) path += "/" + name;
    return path;
  }
  base::Fd takeCurrent() { return std::move(levels_.back()); }

 private:
  std::vector<base::Fd> levels_;
  std::vector<std::string> names_;
};

TrustWalk ending(Outcome outcome, std::string entry, int error = 0) {
  TrustWalk walk;
  walk.outcome = outcome;
  walk.entry = std::move(entry);
  walk.error = error;
  return walk;
}

}  // namespace

TrustWalk walkTrustedPath(const std::string& path) {
  std::deque<std::string> names;
  if (path.empty()) return ending(Outcome::kUnreachable, path, ENOENT);
  if (path[0] != '/') {
    const std::string here = workingDirectory();
    if (here.empty()) return ending(Outcome::kUnreachable, path, errno);
    prependNames(path, &names);
    prependNames(here, &names);
  } else {
    prependNames(path, &names);
  }

  WalkedDirectories walked;
  if (!walked.startAtRoot()) return ending(Outcome::kUnreachable, "/", errno);
  struct stat status {};
  if (!statOpen(walked.current(), &status)) return ending(Outcome::kUnreachable, "/", errno);
  if (othersCanRenameIn(status)) return ending(Outcome::kOthersCanRename, "/");

  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      walked.leave();
      continue;
    }
    const std::string entryPath = walked.pathOf(name);
    // O_PATH: a directory we may only pass through (mode 0711) is still
    // walked, and a link is opened as itself.
    base::Fd entry(openat(walked.current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid() || !statOpen(entry.get(), &status))
      return ending(Outcome::kUnreachable, entryPath, errno);
    // The directory above checked out: it is ours or root's, and others
    // write to it only under the sticky bit. So an entry of the user's or
    // root's there cannot be renamed, removed or replaced by anyone else.
    if (S_ISLNK(status.st_mode)) {
      if (!ownedByUsOrRoot(status)) return ending(Outcome::kForeignLink, entryPath);
      if (++links > kMaxLinks) return ending(Outcome::kUnreachable, entryPath, ELOOP);
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t length = readlinkat(entry.get(), "", target.data(), target.size());
      if (length < 0) return ending(Outcome::kUnreachable, entryPath, errno);
      if (length == 0 || static_cast<size_t>(length) >= target.size())
        return ending(Outcome::kUnreachable, entryPath, length == 0 ? ENOENT : ENAMETOOLONG);
      const std::string text(target.data(), static_cast<size_t>(length));
      prependNames(text, &names);
      if (text[0] == '/' && !walked.startAtRoot())
        return ending(Outcome::kUnreachable, "/", errno);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) return ending(Outcome::kUnreachable, entryPath, ENOTDIR);
    if (othersCanRenameIn(status)) return ending(Outcome::kOthersCanRename, entryPath);
    walked.enter(std::move(entry), name);
  }
  TrustWalk walk;
  walk.outcome = Outcome::kTrusted;
  walk.resolvedPath = walked.currentPath();
  walk.entry = walk.resolvedPath;
  walk.directory = walked.takeCurrent();
  return walk;
}

bool othersMayCreateEntriesIn(int directory) {
  struct stat status {};
  if (!statOpen(directory, &status)) return true;
  return !ownedByUsOrRoot(status) || othersMayWrite(status);
}

}  // namespace env
