#include "download/transfer_progress.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace download {
namespace {

constexpr curl_off_t kMiB = curl_off_t{1024} * 1024;
constexpr curl_off_t kGiB = 1024 * kMiB;

struct LineCase {
  const char* name;
  curl_off_t total;
  curl_off_t received;
  double seconds;
  std::string expected;
};

class ProgressLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineTest, Format) {
  const LineCase& row = GetParam();
  EXPECT_EQ(progressLine(row.total, row.received, row.seconds), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineTest,
    ::testing::Values(
        LineCase{"KnownTotal", 10 * kMiB, 3400000, 2.2,
                 "Downloading the install agent: 3.2 MiB of 10.0 MiB (32%), 1.5 MiB/s"},
        // The percentage must not claim completion before the last byte.
        LineCase{"PercentRoundsDown", 1000, 999, 1.0,
                 "Downloading the install agent: 999 B of 1000 B (99%), 999 B/s"},
        LineCase{"Complete", 2048, 2048, 1.0,
                 "Downloading the install agent: 2.0 KiB of 2.0 KiB (100%), 2.0 KiB/s"},
        LineCase{"Gibibytes", 5 * kGiB, kGiB, 4.0,
                 "Downloading the install agent: 1.0 GiB of 5.0 GiB (20%), 256.0 MiB/s"},
        LineCase{"UnknownTotal", 0, 512, 2.0,
                 "Downloading the install agent: 512 B, 256 B/s"},
        LineCase{"UnknownTotalMebibytes", 0, 3 * kMiB / 2, 1.0,
                 "Downloading the install agent: 1.5 MiB, 1.5 MiB/s"},
        LineCase{"NothingYetNoTimeElapsed", 0, 0, 0.0,
                 "Downloading the install agent: 0 B, 0 B/s"}),
    [](const ::testing::TestParamInfo<LineCase>& test) { return test.param.name; });

// A resumed transfer counts from where it resumed; its rate is this
// attempt's alone, and a later attempt says which it is.
TEST(ProgressLine, AResumedAttemptCountsOnFromTheBytesAlreadyThere) {
  EXPECT_EQ(progressLine(6 * kMiB, 2 * kMiB, 2.0, 4 * kMiB, 2, 4),
            "Downloading the install agent: 6.0 MiB of 10.0 MiB (60%), 1.0 MiB/s "
            "(attempt 2 of 4)");
  EXPECT_EQ(progressLine(0, kMiB, 1.0, 0, 3, 4),
            "Downloading the install agent: 1.0 MiB, 1.0 MiB/s (attempt 3 of 4)");
  EXPECT_EQ(progressLine(10 * kMiB, kMiB, 1.0, 0, 1, 4),
            "Downloading the install agent: 1.0 MiB of 10.0 MiB (10%), 1.0 MiB/s");
}

// The drawing itself, on a memory stream standing in for the terminal.
class TransferProgressDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = open_memstream(&data_, &size_);
    ASSERT_NE(stream_, nullptr);
    handle_ = curl_easy_init();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    if (stream_ != nullptr) (void)fclose(stream_);
    free(data_);
  }
  std::string written() {
    (void)fflush(stream_);
    return std::string(data_, size_);
  }

  FILE* stream_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  CURL* handle_ = nullptr;
};

TEST_F(TransferProgressDrawing, RedrawsOneLineAndEndsItOnFinish) {
  TransferProgress progress(true, stream_);
  ASSERT_EQ(progress.attach(handle_), CURLE_OK);

  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 1000, 0, 0, 0), 0);
  EXPECT_EQ(written(), "") << "no line before the first byte";

  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 1000, 100, 0, 0), 0);
  const std::string first = written();
  EXPECT_EQ(first.rfind("\rDownloading the install agent: 100 B of 1000 B (10%), ", 0), 0u)
      << first;
  EXPECT_EQ(first.substr(first.size() - 5), "/s\033[K") << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);

  progress.finish();
  const std::string finished = written().substr(first.size());
  EXPECT_EQ(finished, "\r\033[K") << "the line is cleared, not left standing";

  progress.finish();
  EXPECT_EQ(written().size(), first.size() + finished.size()) << "the line is cleared once";
}

// A terminal of 50 columns: every draw fits in 49, the width is asked at
// every draw (a window resized meanwhile), and the clearing is the same.
size_t gColumns = 0;
size_t fakeColumns(FILE*) { return gColumns; }

TEST_F(TransferProgressDrawing, EveryDrawFitsTheTerminalAsWideAsItIsNow) {
  TransferProgress progress(true, stream_, std::chrono::seconds(30), fakeColumns);
  ASSERT_EQ(progress.attach(handle_), CURLE_OK);
  progress.setAttempt(2, 4);
  gColumns = 50;
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 10 * kMiB, 3 * kMiB, 0, 0), 0);
  const std::string narrow = written();
  ASSERT_EQ(narrow.rfind("\rInstall agent: 3.0 MiB of 10.0 MiB (30%)", 0), 0u) << narrow;
  EXPECT_LE(narrow.size() - 4, 49u) << narrow;  // "\r" and "\033[K" take no column
  progress.finish();
  // Unknown width: the whole line, as before.
  gColumns = 0;
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 10 * kMiB, 4 * kMiB, 0, 0), 0);
  const std::string wide = written().substr(narrow.size() + 4);
  EXPECT_EQ(wide.rfind("\rDownloading the install agent: 4.0 MiB of 10.0 MiB (40%), ", 0), 0u)
      << wide;
  EXPECT_NE(wide.find("(attempt 2 of 4)\033[K"), std::string::npos) << wide;
}

TEST(ProgressLineFor, TheLongestFormThatLeavesTheLastColumnFree) {
  const std::string full =
      "Downloading the install agent: 6.0 MiB of 10.0 MiB (60%), 1.0 MiB/s (attempt 2 of 4)";
  struct Case {
    size_t columns;
    std::string expected;
  } cases[] = {
      {0, full},
      {full.size() + 1, full},
      {full.size(), "Install agent: 6.0 MiB of 10.0 MiB (60%), 1.0 MiB/s (attempt 2 of 4)"},
      {60, "Install agent: 6.0 MiB of 10.0 MiB (60%), 1.0 MiB/s"},
      {50, "Install agent: 6.0 MiB of 10.0 MiB (60%)"},
      {40, "6.0 MiB of 10.0 MiB (60%)"},
      {20, "6.0 MiB of 10.0 MiB"},
      {1, ""},
  };
  for (const Case& c : cases) {
    const std::string line = progressLineFor(c.columns, 6 * kMiB, 2 * kMiB, 2.0, 4 * kMiB, 2, 4);
    EXPECT_EQ(line, c.expected) << c.columns;
    if (c.columns > 0) {
      EXPECT_LT(line.size(), c.columns) << c.columns;
    }
  }
}

TEST_F(TransferProgressDrawing, DrawsNothingWhenNotDisplaying) {
  TransferProgress progress(false, stream_);
  ASSERT_EQ(progress.attach(handle_), CURLE_OK);
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 1000, 500, 0, 0), 0);
  progress.finish();
  EXPECT_EQ(written(), "");
}

TEST_F(TransferProgressDrawing, FinishWithoutADrawnLineWritesNothing) {
  TransferProgress progress(true, stream_);
  ASSERT_EQ(progress.attach(handle_), CURLE_OK);
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 0, 0, 0, 0), 0);
  progress.finish();
  EXPECT_EQ(written(), "");
}

// The watchdog ends an attempt that has received nothing for the stall
// time, in whatever phase the library calls back (the set-up included), and
// only then: bytes arriving start the time over. Only waits longer than the
// limit are asserted on, so a slow machine cannot fail it. A real handle is
// attached, as each attempt does.
TEST(TransferProgressWatchdog, EndsAnAttemptThatReceivesNothingForTheStallTime) {
  const auto limit = std::chrono::seconds(1);
  const auto longer = std::chrono::milliseconds(1100);
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  TransferProgress progress(false, stderr, limit);
  ASSERT_EQ(progress.attach(handle), CURLE_OK);
  std::this_thread::sleep_for(longer);
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 0, 10, 0, 0), 0)
      << "bytes arrived just now";
  EXPECT_FALSE(progress.stalled());
  std::this_thread::sleep_for(longer);
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 0, 10, 0, 0), 1);
  EXPECT_TRUE(progress.stalled());
  // The next attempt starts with a clock of its own; nothing arriving from
  // its start on ends it too.
  ASSERT_EQ(progress.attach(handle), CURLE_OK);
  EXPECT_FALSE(progress.stalled());
  std::this_thread::sleep_for(longer);
  EXPECT_EQ(TransferProgress::onTransferInfo(&progress, 0, 0, 0, 0), 1);
  EXPECT_TRUE(progress.stalled());
  curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace download

