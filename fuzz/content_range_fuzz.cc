// Response header lines as a server sends them: the capture keeps only the
// final response's values, each bounded, and a Content-Range start it
// accepts is one the text really names.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/response_headers.h"
#include "fuzz_support.h"

namespace {

// Discards the capture's messages, since this target judges only the values it keeps.
void ignore(const std::string&, bool) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> start = download::contentRangeStart(input);
  if (start) {
    fuzz::require(*start >= 0 && input.starts_with("bytes "), "a start from nowhere");
    // No accepted start is negative, so -1 survives only when from_chars finds no number or one
    // too large for int64_t, and the comparison then fails.
    int64_t named = -1;
    // Skips the six characters of "bytes ", checked just above. For "bytes 100-199/200" the parse
    // stops at the hyphen and gives 100.
    const std::string_view digits = input.substr(6);
    std::from_chars(digits.data(), digits.data() + digits.size(), named);
    fuzz::require(named == *start, "the start is not the one named");
  }

  download::ResponseHeaders headers(ignore);
  size_t begin = 0;
  while (begin < input.size()) {
    size_t end = input.find('\n', begin);
    // The line feed stays with its line, and a last line without one runs to the end of the input:
    // "a\nb" gives "a\n" and "b".
    end = end == std::string_view::npos ? input.size() : end + 1;
    std::string line(input.substr(begin, end - begin));
    // To libcurl, a header callback that returns less than it was given means failure and ends the
    // transfer.
    const size_t consumed = download::captureResponseHeader(line.data(), 1, line.size(), &headers);
    fuzz::require(consumed == line.size(), "a header line not taken whole");
    if (line.starts_with("HTTP/"))
      fuzz::require(headers.retryAfter.empty() && headers.contentRange.empty() &&
                        headers.etag.validateString().empty(),
                    "a new response kept an earlier one's headers");
    begin = end;
  }
  fuzz::require(headers.retryAfter.size() <= 256 && headers.contentRange.size() <= 256,
                "an unbounded header value");
  fuzz::require(headers.etag.validateString().size() < download::kLongestETagLine,
                "an ETag line past its buffer");
  const std::string tag = download::entityTag(headers.etag.validateString());
  // A weak tag is written W/"abc", so it does not begin with the quote.
  if (download::isStrongEntityTag(tag)) fuzz::require(tag.front() == '"', "a weak tag as strong");
  return 0;
}
