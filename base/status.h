// How a step that can fail reports back: nothing on success; on failure the
// lines the user is to read, in order. A step that meets a failure names
// it; each level that gives up because of it may add one summarising line;
// only the program's `main` turns a status into output and an exit status.
// A run ended by a signal fails with nothing to say: the user asked for it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class [[nodiscard]] Status {
 public:
  static Status success() { return Status(Kind::kSuccess); }
  // One line for the user; an empty one reads "unknown error".
  static Status failure(std::string line);
  // A failure whose words are the caller's to give (a summary it adds).
  static Status failed() { return Status(Kind::kFailure); }
  static Status interrupted() { return Status(Kind::kInterrupted); }
  // "cannot <verb> <what>: <strerror(error)>", the shape of every I/O error.
  static Status fromErrno(std::string_view verb, std::string_view what, int error);

  bool ok() const { return kind_ == Kind::kSuccess; }
  bool wasInterrupted() const { return kind_ == Kind::kInterrupted; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The first line; empty on success and for a failure without words.
  const std::string& message() const;

  // A line after those already there, from a level that gives up because
  // of this failure; nothing for success or an interruption.
  Status&& summarize(std::string line) &&;
  // A line before those already there: what the later ones came from.
  Status&& explain(std::string line) &&;

 private:
  enum class Kind { kSuccess, kFailure, kInterrupted };
  explicit Status(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<std::string> lines_;
};

}  // namespace base
