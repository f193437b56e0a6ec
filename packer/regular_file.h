// Opening the packer's inputs: regular files only, so that a FIFO, device or
// directory given by mistake is refused at once rather than blocking or
// read as garbage.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/owned_handles.h"
#include "packer/status.h"

namespace packer {

// Opens `path` for reading; `what` names it in errors ("bundle /x/app.zip").
// `info`, when given, receives the opened file's status.
Status openRegularFile(const std::string& path, const std::string& what,
                       base::Fd* fd, struct stat* info = nullptr);

}  // namespace packer
