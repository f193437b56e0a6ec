/*
 * Tells what a file that is not a ZIP archive seems to be, in words fit for a message. The tail is
 * searched first for a ZIP end record, and the file's first bytes are looked at only when none is
 * found. No answer means either that a signature turned up or that the file could not be read, so
 * callers cannot take it as proof of a sound archive.
 */
#include "payload/zip_recognition.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/file_reading.h"
#include "base/messages.h"
#include "payload/little_endian.h"
#include "payload/zip_records.h"

namespace payload {
namespace {

constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentLength = 0xffff;
// Enough to recognise a page, few enough to show in one line.
constexpr size_t kShownBytes = 12;

bool startsLikeHtml(std::string_view head) {
  if (head.starts_with("\xef\xbb\xbf")) head.remove_prefix(3);  // a UTF-8 byte order mark
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())) != 0)
    head.remove_prefix(1);
  // 14 is the length of "<!doctype html", the longest start compared below.
  std::string lower(head.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view start : {"<!doctype html", "<html", "<head", "<body", "<title", "<!--"})
    if (lower.starts_with(start)) return true;
  return false;
}

// Printable ASCII as it is, everything else (and the quote and backslash
// that would make the text ambiguous) as \xNN.
std::string escapedBytes(std::string_view bytes) {
  std::string text;
  for (const char character : bytes) {
    // Where char is signed, a byte such as 0xe9 would otherwise be negative and print as more than
    // two hex digits.
    const auto c = static_cast<unsigned char>(character);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      text += character;
    } else {
      // Backslash, x, two digits and the terminating NUL.
      char escaped[5];
      (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> whatArrivedInsteadOfZip(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size == 0) return "an empty file";
  const size_t window =
      static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + kMaxCommentLength));
  std::vector<unsigned char> tail(window);
  if (base::readFully(fd, tail.data(), window, static_cast<off_t>(size - window)) !=
      static_cast<ssize_t>(window))
    return std::nullopt;
  // Runs backwards from the last offset where a whole end record fits: a 100-byte file is tried at
  // 78 down to 0, and one under 22 bytes not at all.
  for (size_t pos = window >= kEndRecordSize ? window - kEndRecordSize + 1 : 0; pos-- > 0;)
    if (get32(tail.data() + pos) == kEndRecordSignature) return std::nullopt;

  char head[256];
  const ssize_t length = base::readFully(fd, head, sizeof head, 0);
  if (length <= 0) return std::nullopt;
  const std::string_view start(head, static_cast<size_t>(length));
  if (startsLikeHtml(start)) return "an HTML page";
  return base::byteCount(static_cast<double>(size)) + " starting with \"" +
         escapedBytes(start.substr(0, kShownBytes)) + "\"";
}

}  // namespace payload
