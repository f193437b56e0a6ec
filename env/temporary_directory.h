// The run's private work directory, removed with everything in it when its
// owner goes.
#pragma once

#include <string>

namespace env {

// Where temporary directories go: TMPDIR when it names an existing
// directory by an absolute path (the convention of mktemp and most
// programs), else "/tmp".
std::string temporaryParent();

class TemporaryDirectory {
 public:
  // Makes a fresh directory "<temporaryParent()>/vxXXXXXX" (mode 0700);
  // path() is empty when none could be made, and failure() then says why.
  // Not in a parent another user controls: they could put a directory of
  // theirs in the new one's place.
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  const std::string& parent() const { return parent_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string parent_;
  std::string path_;
  std::string failure_;
};

}  // namespace env
