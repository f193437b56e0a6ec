/*
 * Exercises the record files in a real temporary directory through a descriptor of that directory,
 * as the store's functions expect. A parameterised table covers the comparison of a stored first
 * line with a given text. The remaining tests cover what may count as a record, replacement,
 * leftovers of an unfinished write, and removal. Test files are mostly planted and inspected by
 * path, so the store's own reading is not the only witness.
 */
#include "cache/validator_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/owned_handles.h"
#include "cache/cache_directory.h"
#include "tests/support/test_server.h"

namespace cache {
namespace {

// The members are initialised in the order declared: the directory must exist before its path is
// taken and before open gets a descriptor for it.
class ValidatorStoreTest : public ::testing::Test {
 protected:
  testsupport::TemporaryTestDirectory directory_{"vx-dl-validator"};
  std::string cache_ = directory_.path().string() + "/";
  std::filesystem::path file_ = directory_ / ".validatestring";
  base::Fd fd_{open(cache_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

// One row of the comparison table; the name becomes part of the test's name, so it must be unique
// and hold only characters GoogleTest accepts there.
struct CurrentCase {
  const char* name;
  std::optional<std::string> fileContent;  // nullopt: no file
  std::string validateString;
  bool current;
};

class ValidateStringCurrentTest
    : public ValidatorStoreTest,
      public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(ValidateStringCurrentTest, ComparesTheFirstLineByteForByte) {
  const CurrentCase& row = GetParam();
  // No file and an empty file take different paths to the same answer: the first fails to open,
  // the second is read and yields an empty line.
  if (row.fileContent) testsupport::writeFile(file_, *row.fileContent);
  EXPECT_EQ(isRecordCurrent(fd_.get(), kValidateStringFileName, row.validateString), row.current);
}

// The line is cut at the line feed alone, so a carriage return before it belongs to the stored
// text. "ETag: "v1"\r\n" therefore matches only a validate string that ends in \r.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateStringCurrentTest,
    ::testing::Values(
        CurrentCase{"SameBytes", "ETag: \"v1\"\r", "ETag: \"v1\"\r", true},
        CurrentCase{"SameBytesWithoutCarriageReturn", "ETag: \"v1\"", "ETag: \"v1\"", true},
        CurrentCase{"FirstLineMatchesMoreFollows", "ETag: \"v1\"\r\nsomething else\n",
                    "ETag: \"v1\"\r", true},
        CurrentCase{"FirstLineMatchesLineFeedEnds", "ETag: \"v1\"\n", "ETag: \"v1\"", true},
        CurrentCase{"HeaderNameCaseDiffers", "etag: \"v1\"\r", "ETag: \"v1\"\r", false},
        CurrentCase{"StoredLacksCarriageReturn", "ETag: \"v1\"", "ETag: \"v1\"\r", false},
        CurrentCase{"StoredHasExtraCarriageReturn", "ETag: \"v1\"\r", "ETag: \"v1\"", false},
        CurrentCase{"StoredIsAPrefix", "ETag: \"v1", "ETag: \"v1\"\r", false},
        CurrentCase{"ValidateStringIsAPrefix", "ETag: \"v12\"\r", "ETag: \"v1", false},
        CurrentCase{"OnlyTheSecondLineMatches", "ETag: \"v0\"\r\nETag: \"v1\"\r",
                    "ETag: \"v1\"\r", false},
        CurrentCase{"EmptyValidateStringAgainstEmptyFile", "", "", false},
        CurrentCase{"EmptyValidateStringAgainstEmptyFirstLine", "\nETag: \"v1\"", "", false},
        CurrentCase{"EmptyValidateStringAgainstStoredLine", "ETag: \"v1\"\r", "", false},
        CurrentCase{"EmptyFile", "", "ETag: \"v1\"\r", false},
        CurrentCase{"MissingFile", std::nullopt, "ETag: \"v1\"\r", false},
        CurrentCase{"MissingFileEmptyValidateString", std::nullopt, "", false}),
    [](const ::testing::TestParamInfo<CurrentCase>& test) { return test.param.name; });

TEST_F(ValidatorStoreTest, OnlyARegularFileOfOursCounts) {
  const std::string line = "ETag: \"v1\"\r";
  testsupport::writeFile(directory_ / "elsewhere", line);
  // The link leads to a file with exactly the right line, so a match here would mean that the link
  // had been followed.
  std::filesystem::create_symlink(directory_ / "elsewhere", file_);
  EXPECT_FALSE(isRecordCurrent(fd_.get(), kValidateStringFileName, line)) << "a link is never followed";
  std::filesystem::remove(file_);
  // Opening a FIFO to read normally waits for a writer, and none comes here; the store's
  // O_NONBLOCK lets the open return at once.
  mkfifo(file_.c_str(), 0600);
  EXPECT_FALSE(isRecordCurrent(fd_.get(), kValidateStringFileName, line)) << "and a FIFO never blocks";
  std::filesystem::remove(file_);
  testsupport::writeFile(file_, line + std::string(size_t{70} * 1024, 'x'));
  EXPECT_FALSE(isRecordCurrent(fd_.get(), kValidateStringFileName, line)) << "no record is that long";
}

TEST_F(ValidatorStoreTest, ReplacesARecordWholeWithExactlyTheGivenBytes) {
  testsupport::writeFile(file_, "ETag: \"a-much-longer-earlier-value\"\r\nsecond line\n");
  // The explicit length of 12 keeps the NUL byte and what follows it; without it the string would
  // end after 8 characters, at the NUL.
  const std::string line("ETag: \"a\0b\"\r", 12);
  ASSERT_TRUE(replaceRecordFile(fd_.get(), ".validatestring", line));
  EXPECT_EQ(testsupport::readFile(file_), line);
  EXPECT_FALSE(std::filesystem::exists(directory_ / ".validatestring.new"));
  struct stat status {};
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  // The mask drops the file type bits. The mode is that of the newly created temporary file, since
  // the rename puts it in place of the earlier one.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  ASSERT_TRUE(replaceRecordFile(fd_.get(), ".agentkeyid", "0C0182424AC6F2A5"));
  EXPECT_TRUE(isRecordCurrent(fd_.get(), ".agentkeyid", "0C0182424AC6F2A5"));
  EXPECT_FALSE(isRecordCurrent(fd_.get(), ".agentkeyid", "0C0182424AC6F2A6"));
  EXPECT_FALSE(isRecordCurrent(fd_.get(), ".agentkeyid", ""));
}

TEST_F(ValidatorStoreTest, AnUnfinishedRecordOfAKilledRunDoesNotStopTheNext) {
  // The store creates its temporary file with O_EXCL, which fails on an existing name, so this
  // leftover has to be unlinked first.
  testsupport::writeFile(directory_ / ".validatestring.new", "ETag: \"half");
  ASSERT_TRUE(replaceRecordFile(fd_.get(), ".validatestring", "ETag: \"v2\"\r"));
  EXPECT_TRUE(isRecordCurrent(fd_.get(), kValidateStringFileName, "ETag: \"v2\"\r"));
}

TEST_F(ValidatorStoreTest, RemovingAMissingRecordIsFine) {
  // unlinkat fails with ENOENT here, which counts as success because the record is gone either
  // way.
  EXPECT_TRUE(removeRecordFile(fd_.get(), ".validatestring"));
  testsupport::writeFile(file_, "ETag: \"v1\"\r");
  EXPECT_TRUE(removeRecordFile(fd_.get(), ".validatestring"));
  EXPECT_FALSE(std::filesystem::exists(file_));
  // A relative name needs a valid directory descriptor; with -1 the temporary file cannot be
  // created, and the failure is returned.
  EXPECT_FALSE(replaceRecordFile(-1, ".validatestring", "x"));
}

}  // namespace
}  // namespace cache
