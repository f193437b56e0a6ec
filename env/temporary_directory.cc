#include "env/temporary_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/messages.h"
#include "base/path_text.h"
#include "env/directories.h"
#include "env/directory_trust.h"

namespace env {

std::string temporaryParent() {
  const char* tmpdir = getenv("TMPDIR");
  struct stat status {};
  if (tmpdir != nullptr && tmpdir[0] == '/' && stat(tmpdir, &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    return base::withoutTrailingSeparators(tmpdir);
  }
  return "/tmp";
}

namespace {

std::string untrustedReason(const TrustWalk& walk) {
  switch (walk.outcome) {
    case TrustWalk::Outcome::kOthersCanRename:
      return base::othersCanRenameReason(walk.entry);
    case TrustWalk::Outcome::kForeignLink:
      return base::foreignLinkReason(walk.entry);
    case TrustWalk::Outcome::kUnreachable:
    case TrustWalk::Outcome::kTrusted:
      break;
  }
  return base::errorText(walk.error);
}

// mkdtemp's "vxXXXXXX", made below a directory descriptor: mkdtemp itself
// takes only a path, and a path through /proc/self/fd needs /proc mounted.
// Returns the name, or "" with errno set.
std::string makeUniqueDirectoryAt(int parent) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
    std::string name = "vx";
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    if (mkdirat(parent, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

}  // namespace

base::Status TemporaryDirectory::create() {
  const std::string parent = temporaryParent();
  TrustWalk walk = walkTrustedPath(parent);
  if (!walk.trusted())
    return base::Status::failure(
        base::temporaryDirectoryFailedMessage(parent, untrustedReason(walk)));
  // Made in the very directory the walk opened: TMPDIR's links are not
  // looked up again, so nobody can swap them meanwhile.
  const std::string made = makeUniqueDirectoryAt(walk.directory.get());
  if (made.empty())
    return base::Status::failure(
        base::temporaryDirectoryFailedMessage(parent, base::errorText(errno)));
  // The walked path names only directories nobody else can replace, so
  // every later step (and every program given it) reaches the same one.
  const std::string start = walk.resolvedPath == "/" ? "" : walk.resolvedPath;
  path_ = start + "/" + made;
  return base::Status::success();
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  removeTree(path_);
}

}  // namespace env
