// Reading input files: regular files only, so that a FIFO, device or
// directory given by mistake is refused at once rather than blocking or
// read as garbage; whole reads that no signal cuts short.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/owned_handles.h"
#include "base/status.h"

namespace base {

// Opens `path` for reading; `what` names it in errors ("bundle /x/app.zip").
// `info`, when given, receives the opened file's status.
Status openRegularFile(const std::string& path, const std::string& what, Fd* fd,
                       struct stat* info = nullptr);

// Fills `buffer` with the `size` bytes at `offset`, fewer only where the
// file ends: the count read, or -1 with errno set. The file position is
// left alone.
ssize_t readFully(int fd, void* buffer, size_t size, off_t offset);

// The regular file `path` up to `limit` bytes, and one more when it is
// longer: a file too long for its kind is told without being read whole.
// `what` names it in errors.
Status readFileHead(const std::string& path, size_t limit, const std::string& what,
                     std::string* text);

}  // namespace base
