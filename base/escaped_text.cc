#include "base/escaped_text.h"

namespace base {
namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (char character : bytes) {
    const auto c = static_cast<unsigned char>(character);
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
}

// How many bytes at the start of `text` spell, in UTF-8, a character that
// steers the terminal rather than shows: the C1 controls (U+0080 to U+009F;
// U+009B starts escape sequences like ESC [) and the bidirectional
// formatting characters (U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which make a name read as another. 0 for anything else.
size_t steeringLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f)
    return 2;
  if (text.size() >= 3 && byte(0) == 0xe2) {
    if (byte(1) == 0x80 && (byte(2) == 0x8e || byte(2) == 0x8f ||
                            (byte(2) >= 0xaa && byte(2) <= 0xae)))
      return 3;
    if (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9) return 3;
  }
  return 0;
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendEscaped(out, text.substr(i, 1));
    } else if (size_t length = steeringLength(text.substr(i)); length != 0) {
      appendEscaped(out, text.substr(i, length));
      i += length - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace base
