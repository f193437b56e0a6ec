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

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of `text` (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF); 0 when there is none. A byte that starts no such sequence,
// a lone 0x9b say, is what an 8-bit terminal takes as a control.
size_t sequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

// Whether the sequence spells a character that steers the terminal rather
// than shows: the C1 controls (U+0080 to U+009F; U+009B starts escape
// sequences like ESC [) and the bidirectional formatting characters
// (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which make a name
// read as another.
bool isSteering(std::string_view sequence) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return byte(0) == 0xc2 && byte(1) <= 0x9f;
  if (sequence.size() != 3 || byte(0) != 0xe2) return false;
  if (byte(1) == 0x80)
    return byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae);
  return byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9;
}

void appendLineEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendEscaped(out, text.substr(i, 1));
    } else if (c >= 0x80) {
      const size_t length = sequenceLength(text.substr(i));
      if (length == 0) {
        appendEscaped(out, text.substr(i, 1));
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      if (isSteering(sequence)) {
        appendEscaped(out, sequence);
      } else {
        out += sequence;
      }
      i += length;
      continue;
    } else {
      out += text[i];
    }
    ++i;
  }
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLineEscaped(out, text);
  return out;
}

std::string escapeControlCharactersKeepingLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    appendLineEscaped(out, text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace base
