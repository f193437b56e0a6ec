/*
 * Converts between the text of a signing-time record and a map from key id to seconds.
 * parseSigningTimes takes the text apart line by line and leaves each number to recordedSeconds;
 * the first bad line voids the whole result. signingTimesText is the way back and writes in the
 * map's order.
 */
#include "cache/signing_times.h"

#include <charconv>

namespace cache {
namespace {

constexpr size_t kKeyIdDigits = 16;

bool isKeyId(std::string_view text) {
  return text.size() == kKeyIdDigits &&
         text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

}  // namespace

std::optional<int64_t> recordedSeconds(std::string_view text) {
  // from_chars alone would take "+1" as no number but "-" as a sign: the
  // digits are checked first so that nothing but the recorded form passes.
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Digits alone do not prove a fit: "9223372036854775808" passes the check above, and from_chars
  // reports it here as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

std::optional<SigningTimes> parseSigningTimes(std::string_view text) {
  SigningTimes times;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only the first blank splits the line, so a second one stays in the number's text and is
    // refused there.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !isKeyId(line.substr(0, blank))) return std::nullopt;
    const std::optional<int64_t> seconds = recordedSeconds(line.substr(blank + 1));
    // emplace keeps the earlier entry and reports false for a repeated key.
    if (!seconds || !times.emplace(std::string(line.substr(0, blank)), *seconds).second)
      return std::nullopt;
  }
  return times;
}

std::string signingTimesText(const SigningTimes& times) {
  std::string text;
  for (const auto& [keyId, seconds] : times) text += keyId + " " + std::to_string(seconds) + "\n";
  return text;
}

}  // namespace cache
