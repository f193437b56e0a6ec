#include "env/temporary_directory.h"

#include <stdlib.h>

#include "env/shell_command.h"

namespace env {

TemporaryDirectory::TemporaryDirectory() {
  char name[] = "/tmp/vxXXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  // mkdtemp made the name of letters and digits only, so it needs no
  // quoting.
  runShellCommand("rm -rf " + path_);
}

}  // namespace env
