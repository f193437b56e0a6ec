#include "base/status.h"

#include "base/messages.h"

namespace base {

Status Status::failure(std::string line) {
  Status status(Kind::kFailure);
  status.lines_.push_back(line.empty() ? "unknown error" : std::move(line));
  return status;
}

Status Status::fromErrno(std::string_view verb, std::string_view what, int error) {
  std::string line = "cannot ";
  line.append(verb).append(" ").append(what).append(": ");
  line.append(errorText(error));
  return failure(std::move(line));
}

const std::string& Status::message() const {
  static const std::string kNone;
  return lines_.empty() ? kNone : lines_.front();
}

Status&& Status::summarize(std::string line) && {
  if (kind_ == Kind::kFailure) lines_.push_back(std::move(line));
  return std::move(*this);
}

Status&& Status::explain(std::string line) && {
  if (kind_ == Kind::kFailure) lines_.insert(lines_.begin(), std::move(line));
  return std::move(*this);
}

}  // namespace base
