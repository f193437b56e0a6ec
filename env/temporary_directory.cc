#include "env/temporary_directory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "base/messages.h"
#include "env/directories.h"
#include "env/directory_trust.h"

namespace env {

std::string temporaryParent() {
  const char* tmpdir = getenv("TMPDIR");
  struct stat status {};
  if (tmpdir != nullptr && tmpdir[0] == '/' && stat(tmpdir, &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    std::string parent = tmpdir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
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

}  // namespace

base::Status TemporaryDirectory::create() {
  const std::string parent = temporaryParent();
  TrustWalk walk = walkTrustedPath(parent);
  if (!walk.trusted())
    return base::Status::failure(
        base::temporaryDirectoryFailedMessage(parent, untrustedReason(walk)));
  // Made in the very directory the walk opened: TMPDIR's links are not
  // looked up again, so nobody can swap them meanwhile.
  std::string pattern = "/proc/self/fd/" + std::to_string(walk.directory.get()) + "/vxXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    return base::Status::failure(
        base::temporaryDirectoryFailedMessage(parent, base::errorText(errno)));
  const std::string made(name.data() + pattern.size() - 8, 8);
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
