// The run's private work directory under /tmp, removed with everything in
// it when its owner goes.
#pragma once

#include <string>

namespace env {

class TemporaryDirectory {
 public:
  // Makes a fresh directory from "/tmp/vxXXXXXX" (mode 0700); path() is
  // empty when none could be made.
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace env
