#include "cache/validator_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_server.h"

namespace cache {
namespace {

class ValidatorStoreTest : public ::testing::Test {
 protected:
  testsupport::TemporaryTestDirectory directory_{"vx-dl-validator"};
  std::string cache_ = directory_.path().string() + "/";
  std::filesystem::path file_ = directory_ / ".validatestring";
};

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
  if (row.fileContent) testsupport::writeFile(file_, *row.fileContent);
  EXPECT_EQ(isValidateStringCurrent(cache_, row.validateString), row.current);
}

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
    [](const ::testing::TestParamInfo<CurrentCase>& info) { return info.param.name; });

TEST_F(ValidatorStoreTest, StoresExactlyTheGivenBytes) {
  const std::string line("ETag: \"a\0b\"\r", 12);
  storeValidateString(cache_, line);
  EXPECT_EQ(testsupport::readFile(file_), line);
}

TEST_F(ValidatorStoreTest, ReplacesALongerEarlierLineCompletely) {
  testsupport::writeFile(file_, "ETag: \"a-much-longer-earlier-value\"\r\nsecond line\n");
  storeValidateString(cache_, "ETag: \"v2\"\r");
  EXPECT_EQ(testsupport::readFile(file_), "ETag: \"v2\"\r");
  EXPECT_TRUE(isValidateStringCurrent(cache_, "ETag: \"v2\"\r"));
}

TEST_F(ValidatorStoreTest, AnEmptyValidateStringStoresNothing) {
  storeValidateString(cache_, "");
  EXPECT_FALSE(std::filesystem::exists(file_));

  testsupport::writeFile(file_, "ETag: \"v1\"\r");
  storeValidateString(cache_, "");
  EXPECT_EQ(testsupport::readFile(file_), "ETag: \"v1\"\r");
}

TEST_F(ValidatorStoreTest, AnUnwritableLocationIsNotAnError) {
  storeValidateString(cache_ + "missing/", "ETag: \"v1\"\r");
  EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));
}

}  // namespace
}  // namespace cache
