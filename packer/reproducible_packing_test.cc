// SOURCE_DATE_EPOCH: the same inputs and options give the same bytes, on
// any machine, at any time, whoever packs. Without it entries carry their
// sources' owners and times: PackingTest.EntriesCarryTheOwnerAndTimeOfTheirSource.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "packer/pack_options.h"
#include "packer/packing.h"
#include "packer/test_files.h"
#include "packer/test_zip_reader.h"
#include "signing/public_key.h"

namespace packer {
namespace {

constexpr int64_t kEpoch = 1700000000;  // 2023-11-14 22:13:20 UTC
const std::string kKeyLine = "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG";

void setModificationTime(const std::string& path, int64_t seconds) {
  // Index 0 is the access time and index 1 the modification time. Both get the same whole second,
  // with zero nanoseconds.
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                              {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

uint32_t unixTime(const ParsedEntry& entry) {
  // Byte 0 of the 0x5455 field holds flags, so the little-endian modification time starts at
  // offset 1. An entry without the field makes at() throw, which fails the test.
  return get32(entry.extra.at(0x5455).data() + 1);
}

// uid and gid from the Info-ZIP "ux" field (version, size, uid, size, gid).
std::pair<uint32_t, uint32_t> owners(const ParsedEntry& entry) {
  const Bytes& field = entry.extra.at(0x7875);
  // Version and uid size take bytes 0 and 1, the uid bytes 2 to 5, the gid size byte 6 and the gid
  // bytes 7 to 10. These offsets hold only while both ids are written as four bytes.
  return {get32(field.data() + 2), get32(field.data() + 7)};
}

class ReproduciblePackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("stub"), markedStub());
    writeFile(dir_.file("bundle.zip"), textBundle(200000, 1));
    writeFile(dir_.file("agent.zip"), agentArchive(50000, 2));
    options_.bundlePath = dir_.file("bundle.zip");
    options_.url = "https://example.com/agent.zip";
    options_.stubPath = dir_.file("stub");
    options_.agentArchivePath = dir_.file("agent.zip");
    options_.agentPublicKey = signing::parsePublicKey(kKeyLine);
    options_.sourceDateEpoch = kEpoch;
  }

  Bytes packTo(const std::string& name) {
    options_.outputPath = dir_.file(name);
    Status status = packInstaller(options_);
    // ASSERT_TRUE would not compile here, because it returns without a value and this function
    // returns bytes.
    EXPECT_TRUE(status.ok()) << status.message();
    return readFile(options_.outputPath);
  }

  // Giving files to arbitrary ids needs root, so callers check the effective uid first.
  void chownInputs(uid_t uid, gid_t gid) {
    for (const char* name : {"bundle.zip", "agent.zip"})
      ASSERT_EQ(::chown(dir_.file(name).c_str(), uid, gid), 0) << name;
  }

  TempDir dir_;
  PackOptions options_;
};

TEST_F(ReproduciblePackingTest, SameBytesWhateverTheTimesOwnersAndTimeZone) {
  bool root = ::geteuid() == 0;
  Bytes first;
  {
    ScopedTimeZone zone("UTC0");
    // Every input time in this test is at or after kEpoch, so all of them clamp to the same value.
    // An earlier time would be kept and would make the two packings differ.
    setModificationTime(dir_.file("bundle.zip"), kEpoch + 10);
    setModificationTime(dir_.file("agent.zip"), kEpoch + 99999);
    if (root) chownInputs(1111, 2222);
    first = packTo("first");
  }
  Bytes second;
  {
    ScopedTimeZone zone("XYZ-5:30");  // UTC+5:30, no zone files needed
    setModificationTime(dir_.file("bundle.zip"), ::time(nullptr));
    setModificationTime(dir_.file("agent.zip"), kEpoch);
    if (root) chownInputs(3333, 4444);
    second = packTo("second");
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both archives byte by byte.
  EXPECT_TRUE(first == second) << "the two packings differ";
  // The skip comes after the comparison, so times and time zones are still checked without root.
  if (!root) GTEST_SKIP() << "owners not varied: changing them needs root";
}

TEST_F(ReproduciblePackingTest, TimesAreClampedToTheEpochAndOwnersAreZero) {
  ScopedTimeZone zone("XYZ-5:30");
  struct Expected {
    const char* name;
    int64_t time;
  };
  // 400 days before the epoch is 2022-10-10 22:13:20 UTC.
  const int64_t kOlder = kEpoch - int64_t{86400} * 400;
  setModificationTime(dir_.file("bundle.zip"), kOlder);
  setModificationTime(dir_.file("agent.zip"), kEpoch + 3600);
  // Entries are matched by index, so this table also fixes their order in the archive.
  const Expected expected[] = {
      {"bundle.zip", kOlder},  // older than the epoch: kept
      {"installAgentURL.txt", kEpoch},  // generated: the epoch itself
      {"installAgentPublicKey.txt", kEpoch},
      {"InstallAgent.zip", kEpoch},  // newer: clamped
  };
  ParsedArchive archive = parseArchive(packTo("installer"));
  // A fatal check, since the loop indexes entryList up to the size of the table.
  ASSERT_EQ(archive.entryList.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ParsedEntry& entry = archive.entryList[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(unixTime(entry), expected[i].time);
    EXPECT_EQ(owners(entry), (std::pair<uint32_t, uint32_t>{0, 0}));
    // The DOS fields in UTC, whatever TZ says.
    time_t seconds = static_cast<time_t>(expected[i].time);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and DOS years from 1980, hence the 80. For kEpoch this is (43 << 9)
    // | (11 << 5) | 14 = 22382. At UTC+5:30 it would already be the 15th, so a local-time date
    // would fail here.
    EXPECT_EQ(entry.date, ((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) |
                              utc.tm_mday);
    // DOS time has two-second steps: 22:13:20 gives (22 << 11) | (13 << 5) | 10 = 45482.
    EXPECT_EQ(entry.time, (utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    EXPECT_EQ(entry.localTime, entry.time);
    EXPECT_EQ(entry.localDate, entry.date);
  }
}

TEST(SourceDateEpochTest, TakesDigitsOnly) {
  struct Case {
    const char* value;
    std::optional<int64_t> epoch;  // nullopt with `bad`: refused
    bool bad;
  };
  // An unset variable is accepted and means no epoch, while an empty one is refused. The two
  // longest values are INT64_MAX and one more, so overflow must be an error rather than wrap or
  // saturate.
  const Case cases[] = {
      {nullptr, std::nullopt, false},
      {"0", 0, false},
      {"1700000000", 1700000000, false},
      {"0001", 1, false},
      {"9223372036854775807", INT64_MAX, false},
      {"", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+5", std::nullopt, true},
      {" 5", std::nullopt, true},
      {"5 ", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"1e9", std::nullopt, true},
      {"now", std::nullopt, true},
      {"9223372036854775808", std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::string shown = c.value == nullptr ? "(unset)" : c.value;
    // Starting from 42 shows that the parser overwrites the result: unset and refused values must
    // both leave nullopt, not the old content.
    std::optional<int64_t> epoch = 42;
    Status status = parseSourceDateEpoch(c.value, &epoch);
    EXPECT_EQ(status.ok(), !c.bad) << shown;
    EXPECT_EQ(epoch, c.epoch) << shown;
    if (c.bad) {
      EXPECT_EQ(status.message(),
                "bad SOURCE_DATE_EPOCH '" + shown +
                    "': expected a whole number of seconds since 1970-01-01 "
                    "00:00 UTC, 0 or more");
    }
  }
}

}  // namespace
}  // namespace packer
