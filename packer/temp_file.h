// A file that appears under its final name whole or not at all: written under
// a temporary name in the target's directory (so the rename stays within one
// file system, where it is atomic) and removed if anything goes wrong.
#pragma once

#include <sys/types.h>

#include <string>

#include "packer/status.h"
#include "base/owned_handles.h"

namespace packer {

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the
// temporary file not yet put in place (the packer writes one at a time),
// then end the program as they would have.
void removeTempFileOnSignals();

class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file unless it was put in place.
  ~TempFile();

  // Creates an empty file, mode 0600, beside `target`. `what` names the
  // target in errors, e.g. "output /path/installer".
  static Status createBeside(const std::string& target, std::string what,
                             TempFile* file);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Sets the mode, closes the file and renames it over the target.
  Status commit(mode_t mode);

 private:
  void discard();

  base::Fd fd_;
  std::string path_;
  std::string target_;
  std::string what_;
};

}  // namespace packer
