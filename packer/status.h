// How a step that can fail reports back: nothing on success, one line for the
// user on failure. Errors travel as values so every caller decides what to
// print and which exit status to give.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace packer {

class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message);
  // "cannot <verb> <what>: <strerror(error)>", the shape of every I/O error.
  static Status fromErrno(std::string_view verb, std::string_view what,
                          int error);

  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : message_(std::move(message)) {}

  std::string message_;
};

// File names and URLs may hold line breaks or other control characters; the
// user must still get exactly one line per error.
std::string escapeControlCharacters(std::string_view text);

}  // namespace packer
