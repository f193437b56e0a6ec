/*
 * Builds the one-line texts that failed operations report. The errno form composes its sentence
 * and passes it to the plain form, while escaping is a separate step that neither applies.
 */
#include "packer/status.h"

#include "base/messages.h"

namespace packer {

Status Status::failure(std::string message) {
  // A failure thus carries text even when the caller has none.
  if (message.empty()) message = "unknown error";
  return Status(std::move(message));
}

Status Status::fromErrno(std::string_view verb, std::string_view what,
                         int error) {
  std::string message = "cannot ";
  message.append(verb).append(" ").append(what).append(": ");
  message.append(base::errorText(error));
  return failure(std::move(message));
}

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char character : text) {
    // Where char is signed, UTF-8 bytes such as 0xc3 would be negative and pass the c < 0x20 test.
    const auto c = static_cast<unsigned char>(character);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    } else {
      out += character;
    }
  }
  return out;
}

}  // namespace packer
