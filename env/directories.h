// Creating directories with their parents, and removing trees.
#pragma once

#include <sys/types.h>

#include <string>

namespace env {

// 0 when `path` is a directory or mkdir was attempted; -1 with errno
// ENOTDIR when something else stands there.
int makeDirectory(const std::string& path, mode_t mode);

// makeDirectory on every level of `path`, top down; stops at the first
// non-zero result and returns it.
int makeDirectories(const std::string& path, mode_t mode);

// `rm -rf` of the path when something is there.
void removeTree(const std::string& path);

}  // namespace env
