#include "env/builtin_extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/owned_handles.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_archive.h"

namespace env {
namespace {

namespace fs = std::filesystem;

BuiltinExtractionResult extract(const fs::path& archive, const fs::path& destination,
                                uint64_t byteLimit = UINT64_MAX) {
  base::Fd fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << archive;
  return extractArchive(fd.get(), "the archive", destination, byteLimit);
}

// The differential table against unzip lives in the integration tests
// (test_builtin_extraction.py); here: what lands, what is refused, and
// that the program's working directory is left as it was.
TEST(BuiltinExtraction, ExtractsBehindOtherBytesAndLeavesTheWorkingDirectory) {
  testsupport::TemporaryTestDirectory directory;
  testsupport::writeZip(directory / "plain.zip",
                        {{"install", "#!/bin/sh\n", 0755}, {"d/", "", 0750}, {"d/f", "data"}});
  // A program image in front, as in an installer: offsets count from the
  // archive's own start.
  testsupport::writeFile(directory / "prefixed",
                         std::string(4096, '\x7f') + testsupport::readFile(directory / "plain.zip"));
  fs::create_directory(directory / "out");
  const fs::path before = fs::current_path();
  const BuiltinExtractionResult result = extract(directory / "prefixed", directory / "out");
  EXPECT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_EQ(testsupport::readFile(directory / "out/d/f"), "data");
  struct stat info {};
  ASSERT_EQ(stat((directory / "out/install").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755U);
  ASSERT_EQ(stat((directory / "out/d").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);
}

// What an archive may write is bounded by what it declared: an archive
// that inflates to more stops at the bound, not when the disk is full.
TEST(BuiltinExtraction, StopsAtItsByteLimit) {
  testsupport::TemporaryTestDirectory directory;
  testsupport::writeZip(directory / "a.zip",
                        {{"install", "#!/bin/sh\n", 0755}, {"big", std::string(100000, 'b')}});
  const struct {
    uint64_t limit;
    bool overLimit;
  } cases[] = {{100010, false}, {100009, true}, {50000, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fs::remove_all(directory / "out");
    fs::create_directory(directory / "out");
    const BuiltinExtractionResult result = extract(directory / "a.zip", directory / "out", c.limit);
    EXPECT_EQ(result.status.ok(), !c.overLimit);
    EXPECT_EQ(result.overLimit, c.overLimit);
    EXPECT_LE(result.writtenBytes, c.limit);
  }
}

TEST(BuiltinExtraction, NamesLeadingOutAreRefusedAndNothingIsWrittenThere) {
  testsupport::TemporaryTestDirectory directory;
  fs::create_directory(directory / "out");
  const std::string outside = (directory / "outside.txt").string();
  for (const std::string& name : {std::string("../outside.txt"), outside,
                                  std::string("d/../../outside.txt")}) {
    SCOPED_TRACE(name);
    testsupport::writeZip(directory / "bad.zip", {{"install", "x", 0755}, {name, "escaped"}});
    const BuiltinExtractionResult result = extract(directory / "bad.zip", directory / "out");
    EXPECT_FALSE(result.status.ok());
    EXPECT_FALSE(result.noRoom);
    EXPECT_TRUE(result.status.message().starts_with("Error: Cannot extract the archive: "))
        << result.status.message();
    EXPECT_FALSE(fs::exists(directory / "outside.txt"));
  }
}

TEST(BuiltinExtraction, NotAnArchiveFailsWithWords) {
  testsupport::TemporaryTestDirectory directory;
  testsupport::writeFile(directory / "page", "<html>sign in</html>");
  const BuiltinExtractionResult result = extract(directory / "page", directory.path());
  EXPECT_FALSE(result.status.ok());
  EXPECT_FALSE(result.status.message().empty());
}

}  // namespace
}  // namespace env
