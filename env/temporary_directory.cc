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

base::Status TemporaryDirectory::create() {
  const std::string parent = temporaryParent();
  if (const auto untrusted = firstDirectoryOthersControl(parent))
    return base::Status::failure(base::temporaryDirectoryFailedMessage(
        parent, "another user can rename entries in " + *untrusted));
  const std::string start = parent == "/" ? "" : parent;
  std::string pattern = start + "/vxXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    return base::Status::failure(
        base::temporaryDirectoryFailedMessage(parent, base::errorText(errno)));
  path_ = name.data();
  return base::Status::success();
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  removeTree(path_);
}

}  // namespace env
