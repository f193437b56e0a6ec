// libcurl hands the header callback the server's response lines as they
// come; whatever a server sends, the capture must stay within its fixed
// buffer and hold what the last fitting ETag line said.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/messages.h"
#include "download/etag_header.h"
#include "fuzz_support.h"

namespace {

using fuzz::require;

int reportedTooLong = 0;

void countingSink(const std::string& text, bool toStandardError) {
  require(text == base::kHeaderTooLongMessage && toStandardError,
          "unexpected message from the header capture");
  ++reportedTooLong;
}

// What the capture should hold after `line`, from the header's description:
// an "ETag:" line that fits the buffer replaces it with the line minus its
// last byte, up to any NUL; a longer one changes nothing, and the first of
// them in the response is reported.
void modelLine(std::string_view line, std::string* expected, int* expectedReports) {
  constexpr std::string_view prefix = "ETag:";
  if (line.size() <= prefix.size() || strncasecmp(line.data(), prefix.data(), prefix.size()) != 0)
    return;
  if (line.size() > download::kLongestETagLine) {
    *expectedReports = 1;
    return;
  }
  std::string_view kept = line.substr(0, line.size() - 1);
  *expected = std::string(kept.substr(0, kept.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  download::ETagCapture capture(countingSink);
  reportedTooLong = 0;
  std::string expected;
  int expectedReports = 0;
  bool wholeLineAsOneItem = false;

  while (!input.empty()) {
    size_t end = input.find('\n');
    size_t length = end == std::string_view::npos ? input.size() : end + 1;
    std::string_view line = input.substr(0, length);
    input.remove_prefix(length);

    // A buffer of exactly the line, as libcurl's is not NUL-terminated:
    // any read past it is an overflow the sanitizer sees.
    std::unique_ptr<char[]> copy(new char[line.size()]);
    std::copy(line.begin(), line.end(), copy.get());
    // libcurl passes size 1; the callback must use the product either way.
    wholeLineAsOneItem = !wholeLineAsOneItem;
    size_t consumed = wholeLineAsOneItem
                          ? download::captureETagHeader(copy.get(), line.size(), 1, &capture)
                          : download::captureETagHeader(copy.get(), 1, line.size(), &capture);
    require(consumed == line.size(), "the callback did not take the whole line");

    modelLine(line, &expected, &expectedReports);
    std::string captured = capture.validateString();
    require(captured.size() < download::kLongestETagLine,
            "validate string longer than the longest line without its line feed");
    require(captured.find('\n') == std::string::npos, "validate string holds a line feed");
    require(captured == expected, "validate string differs from the last fitting ETag line");
    require(reportedTooLong == expectedReports, "too-long lines reported differently");
  }
  return 0;
}
