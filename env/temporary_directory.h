// The run's private work directory, removed with everything in it when its
// owner goes.
#pragma once

#include <string>

#include "base/status.h"

namespace env {

// Where temporary directories go: TMPDIR when it names an existing
// directory by an absolute path (the convention of mktemp and most
// programs), else "/tmp".
std::string temporaryParent();

class TemporaryDirectory {
 public:
  TemporaryDirectory() = default;
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // Makes a fresh directory "<temporaryParent()>/vxXXXXXX" (mode 0700).
  // Not in a parent another user controls: they could put a directory of
  // theirs in the new one's place. The failure says where and why.
  base::Status create();

  // Empty until made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace env
