#include "env/directories.h"

#include <errno.h>
#include <sys/stat.h>

#include "env/shell_command.h"
#include "env/shell_quoting.h"

namespace env {

int makeDirectory(const std::string& path, mode_t mode) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  // A level that cannot be made shows later, when something is written
  // into it.
  mkdir(path.c_str(), mode);
  return 0;
}

int makeDirectories(const std::string& path, mode_t mode) {
  size_t scan = 0;
  for (;;) {
    size_t slash = path.find('/', scan);
    if (slash == std::string::npos) break;
    if (slash != scan) {
      int result = makeDirectory(path.substr(0, slash), mode);
      if (result != 0) return result;
    }
    scan = slash + 1;
  }
  return makeDirectory(path, mode);
}

void removeTree(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return;
  // "--" keeps a path that begins with "-" (a relative HOME) a path.
  runShellCommand("rm -rf -- " + quoteForShell(path));
}

}  // namespace env
