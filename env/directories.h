// Creating directories with their parents, listing them, and removing trees.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace env {

// 0 when `path` is a directory or mkdir was attempted; -1 with errno
// ENOTDIR when something else stands there.
int makeDirectory(const std::string& path, mode_t mode);

// makeDirectory on every level of `path`, top down; stops at the first
// non-zero result and returns it.
int makeDirectories(const std::string& path, mode_t mode);

// Removes the path and, for a directory, everything below it, in-process:
// symbolic links are removed, never followed; directories of ours that
// forbid writing are made writable first. Nothing is reported.
void removeTree(const std::string& path);
// The same for the entry `name` of the open directory `directory`.
void removeTreeAt(int directory, const std::string& name);

// The names in the open directory `directory`, without "." and "..", from
// its start whoever read it before. Read through the descriptor as it was
// opened: no permission is checked again. Empty when it cannot be read,
// with `*error` (when given) set to why; 0 otherwise.
std::vector<std::string> entryNames(int directory, int* error = nullptr);


}  // namespace env
