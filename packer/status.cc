#include "packer/status.h"

#include <cstdio>
#include <cstring>

namespace packer {

Status Status::failure(std::string message) {
  if (message.empty()) message = "unknown error";
  return Status(std::move(message));
}

Status Status::fromErrno(std::string_view verb, std::string_view what,
                         int error) {
  std::string message = "cannot ";
  message.append(verb).append(" ").append(what).append(": ");
  message.append(std::strerror(error));
  return failure(std::move(message));
}

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace packer
