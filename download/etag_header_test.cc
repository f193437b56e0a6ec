#include "download/etag_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/messages.h"
#include "tests/support/message_capture.h"

namespace download {
namespace {

// A header line "ETag: <value><lineEnd>" of exactly `total` bytes.
std::string etagLineOfLength(size_t total, const std::string& lineEnd) {
  const size_t valueLength = total - std::strlen("ETag: ") - lineEnd.size();
  return "ETag: \"" + std::string(valueLength - 2, 'x') + "\"" + lineEnd;
}

const std::string kPrevious = "ETag: \"previously-captured-and-longer\"\r";
const std::vector<std::string> kTooLong = {base::kHeaderTooLongMessage};

struct CaptureCase {
  const char* name;
  std::string line;      // as libcurl hands it over, line end included
  std::string expected;  // buffer content up to its first NUL afterwards
  std::vector<std::string> messages = {};
};

class CaptureETagHeaderTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureETagHeaderTest, KeepsTheLineWithoutItsLineFeedOrLeavesTheBuffer) {
  const CaptureCase& row = GetParam();
  // The buffer starts out holding an earlier, longer capture, as when a
  // response carries several ETag lines.
  ETagCapture capture(testsupport::captureMessage);
  std::memcpy(capture.buffer.data(), kPrevious.c_str(), kPrevious.size() + 1);
  std::string line = row.line;

  const size_t consumed = captureETagHeader(line.data(), 1, line.size(), &capture);

  // Anything short of the full count would make libcurl fail the transfer.
  EXPECT_EQ(consumed, line.size());
  EXPECT_EQ(capture.validateString(), row.expected);
  EXPECT_EQ(testsupport::takeCapturedMessages(), row.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CaptureETagHeaderTest,
    ::testing::Values(
        CaptureCase{"CrLfKeepsTheCarriageReturn", "ETag: \"v1\"\r\n", "ETag: \"v1\"\r"},
        CaptureCase{"LfOnly", "ETag: \"v1\"\n", "ETag: \"v1\""},
        CaptureCase{"LowerCaseName", "etag: \"v1\"\r\n", "etag: \"v1\"\r"},
        CaptureCase{"UpperCaseName", "ETAG: W/\"v1\"\r\n", "ETAG: W/\"v1\"\r"},
        CaptureCase{"EmptyValue", "ETag: \n", "ETag: "},
        // HTTP allows any blanks after the colon, none included.
        CaptureCase{"NoBlankAfterColon", "ETag:\"v1\"\r\n", "ETag:\"v1\"\r"},
        CaptureCase{"TabAfterColon", "ETag:\t\"v1\"\r\n", "ETag:\t\"v1\"\r"},
        CaptureCase{"LongerName", "ETags: \"v1\"\r\n", kPrevious},
        CaptureCase{"NameWithinALongerOne", "X-ETag: \"v1\"\r\n", kPrevious},
        CaptureCase{"OtherHeader", "Content-Length: 12\r\n", kPrevious},
        CaptureCase{"NameAfterBlank", " ETag: \"v1\"\r\n", kPrevious},
        CaptureCase{"StatusLine", "HTTP/1.1 200 OK\r\n", kPrevious},
        CaptureCase{"EmptyLineEndingTheHeader", "\r\n", kPrevious},
        CaptureCase{"FiveBytes", "ETag:", kPrevious},
        CaptureCase{"NamePrefixOnly", "ETa", kPrevious},
        CaptureCase{"NoBytes", "", kPrevious},
        // A SHA-256 in hex between quotes: 66 characters of value.
        CaptureCase{"QuotedDigest", "ETag: \"" + std::string(64, 'a') + "\"\r\n",
                    "ETag: \"" + std::string(64, 'a') + "\"\r"},
        CaptureCase{"SixtyFourBytesWithCrLf", etagLineOfLength(64, "\r\n"),
                    etagLineOfLength(64, "\r\n").substr(0, 63)},
        CaptureCase{"OneKibibyteWithCrLfFillsTheBuffer", etagLineOfLength(1024, "\r\n"),
                    etagLineOfLength(1024, "\r\n").substr(0, 1023)},
        CaptureCase{"OneKibibyteWithLf", etagLineOfLength(1024, "\n"),
                    etagLineOfLength(1024, "\n").substr(0, 1023)},
        CaptureCase{"OneByteMoreWithCrLfIsReportedAndLeftOut",
                    etagLineOfLength(1025, "\r\n"), kPrevious, kTooLong},
        CaptureCase{"OneByteMoreWithLfIsReportedAndLeftOut",
                    etagLineOfLength(1025, "\n"), kPrevious, kTooLong},
        CaptureCase{"FarTooLong", etagLineOfLength(4000, "\r\n"), kPrevious, kTooLong},
        CaptureCase{"NulInsideStopsTheCopy", std::string("ETag: \"a\0b\"\r\n", 13),
                    "ETag: \"a"},
        CaptureCase{"NulRightAfterThePrefix", std::string("ETag: \0\"b\"\r\n", 12),
                    "ETag: "}),
    [](const ::testing::TestParamInfo<CaptureCase>& test) { return test.param.name; });

// libcurl passes size 1 today; the product must multiply, not assume it.
TEST(CaptureETagHeader, CountsSizeTimesCount) {
  ETagCapture capture(testsupport::captureMessage);
  char line[] = "ETag: \"ab\"\r\n";  // 12 bytes = 3 * 4
  EXPECT_EQ(captureETagHeader(line, 3, 4, &capture), 12u);
  EXPECT_EQ(capture.validateString(), "ETag: \"ab\"\r");
}

// A response that repeats an overlong line says so once; the next
// response (a redirect's target, another attempt) may say so again.
TEST(CaptureETagHeader, ReportsOverlongLinesOncePerResponse) {
  ETagCapture capture(testsupport::captureMessage);
  std::string line = etagLineOfLength(2000, "\r\n");
  for (int i = 0; i < 3; ++i) captureETagHeader(line.data(), 1, line.size(), &capture);
  EXPECT_EQ(testsupport::takeCapturedMessages(), kTooLong);
  capture.reset();
  for (int i = 0; i < 3; ++i) captureETagHeader(line.data(), 1, line.size(), &capture);
  EXPECT_EQ(testsupport::takeCapturedMessages(), kTooLong);
}

}  // namespace
}  // namespace download
