#include "env/temporary_directory.h"

#include <stdlib.h>

#include "env/directories.h"

namespace env {

TemporaryDirectory::TemporaryDirectory() {
  char name[] = "/tmp/vxXXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  removeTree(path_);
}

}  // namespace env
