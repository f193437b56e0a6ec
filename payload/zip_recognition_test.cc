/*
 * Feeds files to whatArrivedInsteadOfZip and compares its answers. Content without a ZIP end
 * record must get its exact description, while archives, even an empty one or one behind other
 * bytes, must get nullopt. The content goes through files in a temporary directory because the
 * function takes a descriptor.
 */
#include "payload/zip_recognition.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/owned_handles.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_archive.h"

namespace payload {
namespace {

std::optional<std::string> arrived(const std::filesystem::path& path) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return whatArrivedInsteadOfZip(fd.get());
}

TEST(ZipRecognition, TellsWhatArrivedInsteadOfAnArchive) {
  testsupport::TemporaryTestDirectory directory;
  // A byte order mark, leading whitespace or upper-case tags must not hide a page. Other content
  // is told by its size and first bytes, so 29 bytes of text are cut after 12. The explicit length
  // 7 keeps the binary case's NUL from ending the string early.
  struct Case {
    std::string content;
    std::optional<std::string> arrived;
  } cases[] = {
      {"<!DOCTYPE html>\n<html><body>Sign in to the hotel network</body></html>",
       "an HTML page"},
      {"\xef\xbb\xbf\r\n  <html lang=en>", "an HTML page"},
      {"<HEAD><TITLE>403</TITLE></HEAD>", "an HTML page"},
      {"", "an empty file"},
      {"Access denied by proxy policy", "29 B starting with \"Access denie\""},
      {std::string("\x1f\x8b\x08\0\"q\\", 7), "7 B starting with \"\\x1f\\x8b\\x08\\x00\\x22q\\x5c\""},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(directory / "download", c.content);
    EXPECT_EQ(arrived(directory / "download"), c.arrived) << c.content;
  }
}

TEST(ZipRecognition, AnyZipArchiveIsOneWhateverPrecedesIt) {
  testsupport::TemporaryTestDirectory directory;
  testsupport::writeZip(directory / "a.zip", {{"install", "#!/bin/sh\n", 0755}});
  EXPECT_EQ(arrived(directory / "a.zip"), std::nullopt);
  // An archive without entries still has an end record, and that alone must be enough.
  testsupport::writeZip(directory / "empty.zip", {});
  EXPECT_EQ(arrived(directory / "empty.zip"), std::nullopt);
  // A page that happens to hold an archive after it is still read by unzip
  // as one; its damage, if any, is unzip's to report.
  const std::string archive = testsupport::readFile(directory / "a.zip");
  testsupport::writeFile(directory / "prefixed", "<html>" + archive);
  EXPECT_EQ(arrived(directory / "prefixed"), std::nullopt);
}

}  // namespace
}  // namespace payload
