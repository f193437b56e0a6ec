// The latest signing time accepted for each vendor key, kept apart from
// whichever agent happens to be cached: replacing the cached agent with
// another vendor's (or an unsigned one) must not forget how new an agent
// of this key was already accepted.
//
// File format (`.agentkeytimes` in the cache directory): one line per key,
//
//   <key id: 16 upper-case hex digits> <seconds since the epoch>\n
//
// sorted by key id; the seconds are a decimal signed 64-bit number, the
// rule the signature's time stamp is read by. A file that breaks the
// format is not a record to forget: its reader fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cache {

using SigningTimes = std::map<std::string, int64_t>;

// Seconds as recorded: an optional "-", then 1 to 19 digits, the whole text,
// that fit a signed 64-bit number; nothing otherwise.
std::optional<int64_t> recordedSeconds(std::string_view text);

// The times of a whole record file; nothing when any line breaks the
// format (a key twice included).
std::optional<SigningTimes> parseSigningTimes(std::string_view text);

std::string signingTimesText(const SigningTimes& times);

}  // namespace cache
