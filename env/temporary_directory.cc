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

TemporaryDirectory::TemporaryDirectory() : parent_(temporaryParent()) {
  const std::string untrusted = firstDirectoryOthersControl(parent_);
  if (!untrusted.empty()) {
    failure_ = "another user can rename entries in " + untrusted;
    return;
  }
  const std::string start = parent_ == "/" ? "" : parent_;
  std::string pattern = start + "/vxXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr)
    path_ = name.data();
  else
    failure_ = base::errorText(errno);
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  removeTree(path_);
}

}  // namespace env
