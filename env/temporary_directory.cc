#include "env/temporary_directory.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

namespace env {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;  // remove what can be removed, like rm -rf
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  char name[] = "/tmp/vxXXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  // Removed in-process, depth first and without following links: the same
  // as rm -rf, without two more processes on every run.
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace env
