/*
 * Picks out of a response the header lines a download depends on and parses the values they carry.
 * captureResponseHeader receives one line per call and files it in the ResponseHeaders passed as
 * userdata, which it clears at each status line. The remaining functions keep no state:
 * contentRangeStart, entityTag and the tag checks work on text that was captured earlier.
 * entityTag only cuts the value out, so its result needs isEntityTag or isStrongEntityTag before
 * it is relied on.
 */
#include "download/response_headers.h"

#include <curl/curl.h>
#include <strings.h>

#include <charconv>

namespace download {
namespace {

// Far longer than any value of these headers; a longer one is ignored.
constexpr size_t kLongestValue = 256;

// The value of "Name: value" when the line carries that header (name
// compared without regard to case), without surrounding blanks and line end.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  // The size check must come first: it keeps line[name.size()] and the comparison inside the line,
  // which libcurl does not end with a NUL. For "Retry-After: 5" the name is 11 long and index 11
  // holds the colon.
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      strncasecmp(line.data(), name.data(), name.size()) != 0)
    return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' ||
                            value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

// An over-long value leaves the slot as it was, so an earlier value of the same response survives;
// a later one that fits replaces it.
void keep(std::string* slot, std::string_view value) {
  if (value.size() <= kLongestValue) slot->assign(value);
}

}  // namespace

void ResponseHeaders::reset() {
  etag.reset();
  retryAfter.clear();
  contentRange.clear();
  location.clear();
  proxyAuthOffered = 0;
}

namespace {

// The bit of the scheme that starts a Proxy-Authenticate value.
unsigned long authenticationScheme(std::string_view value) {
  // For "Basic realm=..." this gives "Basic"; when no separator follows, find_first_of returns
  // npos and substr takes the whole value.
  const std::string_view scheme = value.substr(0, value.find_first_of(" \t,"));
  const auto is = [scheme](std::string_view name) {
    // Equal sizes are required first, as strncasecmp alone would accept a longer word that merely
    // begins with the name.
    return scheme.size() == name.size() &&
           strncasecmp(scheme.data(), name.data(), name.size()) == 0;
  };
  if (is("Basic")) return CURLAUTH_BASIC;
  if (is("Digest")) return CURLAUTH_DIGEST;
  if (is("NTLM")) return CURLAUTH_NTLM;
  if (is("Negotiate")) return CURLAUTH_NEGOTIATE;
  return kOtherAuthentication;
}

}  // namespace

size_t captureResponseHeader(char* line, size_t size, size_t count, void* userdata) {
  // libcurl aborts the transfer when the callback returns anything but this length, so ignored
  // lines must report it too.
  const size_t length = size * count;
  auto* headers = static_cast<ResponseHeaders*>(userdata);
  const std::string_view text(line, length);
  if (text.starts_with("HTTP/")) {
    headers->reset();
    return length;
  }
  if (auto value = headerValue(text, "Retry-After")) {
    keep(&headers->retryAfter, *value);
  } else if (auto range = headerValue(text, "Content-Range")) {
    keep(&headers->contentRange, *range);
  } else if (auto target = headerValue(text, "Location")) {
    keep(&headers->location, *target);
  } else if (auto offered = headerValue(text, "Proxy-Authenticate")) {
    // Bits are joined with OR because a proxy may send one line per scheme; NTLM and Basic lines
    // together leave both bits set.
    headers->proxyAuthOffered |= authenticationScheme(*offered);
  }
  // Every line but a status line gets here, even one matched above, and this call's return value
  // is what libcurl sees.
  return captureETagHeader(line, size, count, &headers->etag);
}

// "bytes 10-19/20" gives first 10, last 19 and total 20, and returns 10. "bytes 10-99/99" is
// refused, since positions count from 0 and the last one must lie below the total.
std::optional<int64_t> contentRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  int64_t first = -1, last = -1;
  auto [afterFirst, firstError] = std::from_chars(value.data(), value.data() + value.size(), first);
  // Overflow shows up as an error from from_chars. The end is tested before afterFirst is read,
  // because a string_view has no terminator to stop at.
  if (firstError != std::errc() || afterFirst == value.data() + value.size() ||
      *afterFirst != '-')
    return std::nullopt;
  const char* end = value.data() + value.size();
  auto [afterLast, lastError] = std::from_chars(afterFirst + 1, end, last);
  // from_chars accepts a minus sign, so "-1-5/10" parses as -1 and 5 and is only turned away by
  // the check of first.
  if (lastError != std::errc() || afterLast == end || *afterLast != '/' || last < first ||
      first < 0)
    return std::nullopt;
  std::string_view length(afterLast + 1, static_cast<size_t>(end - afterLast - 1));
  // An empty length, as in "bytes 10-20/", fails here because from_chars finds no digits.
  if (length != "*") {
    int64_t total = 0;
    auto [afterTotal, totalError] = std::from_chars(length.data(), length.data() + length.size(), total);
    if (totalError != std::errc() || afterTotal != length.data() + length.size() || total <= last)
      return std::nullopt;
  }
  return first;
}

std::string entityTag(const std::string& validateString) {
  std::string_view tag(validateString);
  const size_t colon = tag.find(':');
  if (colon == std::string_view::npos) return "";
  tag.remove_prefix(colon + 1);
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == '\r' || tag.back() == ' ')) tag.remove_suffix(1);
  return std::string(tag);
}

bool isEntityTag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  // The size check refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (const char c : tag.substr(1, tag.size() - 2)) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20; as unsigned they are accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == '"' || byte == 0x7f) return false;
  }
  return true;
}

bool isStrongEntityTag(std::string_view tag) { return !tag.starts_with("W/") && isEntityTag(tag); }

}  // namespace download
