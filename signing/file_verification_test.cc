/*
 * Signs files with minisign, alters the file, the signature or the key, and checks the verdict and
 * errno that verifyFile reports. The main test is a table whose outcomes are also compared with
 * minisign's own, so that the two cannot drift apart. The others cover what a table of contents
 * cannot show: the descriptor's offset, unreadable files, the order of checks, and the memory and
 * size limits of legacy signatures. They share a fixture that makes a trusted and a foreign key
 * pair for each test.
 */
#include "signing/file_verification.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/owned_handles.h"
#include "signing/base64.h"
#include "signing/test_minisign.h"
#include "signing/text_lines.h"

namespace signing {
namespace {

const std::string kComment = "agent 4.2.0 for hostx64";

// The fixed seed makes the content the same on every run, so a failure can be repeated.
std::string randomText(size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(engine());
  return text;
}

// The signature's text with line `index` (0 to 3) replaced.
std::string withLine(const std::string& signature, size_t index,
                     const std::string& line) {
  std::vector<std::string_view> lines = splitLines(signature);
  std::string text;
  // Each line gets an LF back, whatever ended it before. An index past the last line changes
  // nothing.
  for (size_t i = 0; i < lines.size(); ++i)
    text += (i == index ? line : std::string(lines[i])) + "\n";
  return text;
}

std::string lineOf(const std::string& signature, size_t index) {
  // The copy outlives `signature`, which a view from splitLines would not; at() throws when the
  // line is absent.
  return std::string(splitLines(signature).at(index));
}

class FileVerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trusted_ = makeMinisignKeys(dir_.path(), "trusted");
    other_ = makeMinisignKeys(dir_.path(), "other");
    // The key helper returns keys and no status, so a failure it recorded has to stop the setup
    // here, before its text is parsed. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_FALSE(HasFailure());
    std::optional<PublicKey> key = parsePublicKey(trusted_.publicKeyText);
    ASSERT_TRUE(key.has_value()) << trusted_.publicKeyText;
    trustedKey_ = *key;
  }

  std::filesystem::path write(const std::string& name,
                              const std::string& content) {
    std::filesystem::path path = dir_ / name;
    testsupport::writeFile(path, content);
    return path;
  }

  testsupport::TemporaryTestDirectory dir_{"vx-signing"};
  MinisignKeys trusted_;
  MinisignKeys other_;
  PublicKey trustedKey_;
};

// What a case works on: the signed file, its signature's text and the key
// it is checked with, each of which a case may change after signing.
struct Scene {
  std::filesystem::path file;
  std::string signature;
  PublicKey key;
};

// One row of the table. `legacy` picks the kind of signature made first, `change` (null for none)
// then alters the scene, and `verdict` is what verifyFile must return for the result.
struct Case {
  const char* name;
  bool legacy;
  std::string content;
  std::function<void(Scene&)> change;
  Verdict verdict;
};

TEST_F(FileVerificationTest, AgreesWithMinisign) {
  // 600 KiB and 7 bytes are 614407 bytes, which the prehashed check reads as two full chunks of
  // 256 KiB and a last one of 90119 bytes. This covers both the loop and a short final read.
  const std::string large = randomText((600 << 10) + 7, 1);
  auto appendToFile = [](Scene& s) {
    testsupport::writeFile(s.file, testsupport::readFile(s.file) + "x");
  };
  // Changes one bit and keeps the size, so only the content can give it away. In the large file
  // that byte lies in the third chunk. The file must not be empty, as back() needs a byte.
  auto flipLastByte = [](Scene& s) {
    std::string content = testsupport::readFile(s.file);
    content.back() ^= 1;
    testsupport::writeFile(s.file, content);
  };
  // The file and its own signature still agree here; the global signature, which covers the
  // comment, is what fails.
  auto editComment = [](Scene& s) {
    s.signature = withLine(s.signature, 2, "trusted comment: agent 4.2.1");
  };
  // The new signature carries the other key's id, so the verdict is kOtherKey before any signature
  // is verified.
  auto signWithOtherKey = [this](Scene& s) {
    s.signature = signWithMinisign(other_, s.file, false, kComment);
  };
  auto signLegacyWithOtherKey = [this](Scene& s) {
    s.signature = signWithMinisign(other_, s.file, true, kComment);
  };
  // The global signature of another file's signature with the same trusted
  // comment: it must cover the file's signature, not the comment alone.
  auto takeAnotherGlobalSignature = [this](Scene& s) {
    std::filesystem::path another = write("another", "another file");
    std::string theirs = signWithMinisign(trusted_, another, false, kComment);
    s.signature = withLine(s.signature, 3, lineOf(theirs, 3));
  };
  auto relabelAsLegacy = [](Scene& s) {
    // The line holds 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    // Turning "ED" into "Ed" leaves the global signature intact, since that covers only the 64
    // bytes and the comment. The mismatch comes later, when the signature made over the file's
    // hash is checked against the file itself.
    std::vector<unsigned char> bytes = *decodeBase64(lineOf(s.signature, 1), 74);
    bytes[1] = 'd';
    s.signature = withLine(s.signature, 1,
                           encodeBase64(bytes.data(), bytes.size()));
  };
  // The trusted key's id with the other key's Ed25519 key.
  auto keepIdChangeKey = [this](Scene& s) {
    // The ids agree, so the check gets past kOtherKey and must fail at the global signature.
    s.key.key = parsePublicKey(other_.publicKeyText)->key;
  };
  // The CR must not count as part of the trusted comment, or the global signature would no longer
  // hold.
  auto crlf = [](Scene& s) {
    std::string text;
    for (std::string_view line : splitLines(s.signature))
      text += std::string(line) + "\r\n";
    s.signature = text;
  };
  auto garbage = [](Scene& s) { s.signature = "not a signature\n"; };

  const Case cases[] = {
      {"prehashed", false, "agent archive\n", nullptr, Verdict::kValid},
      {"legacy", true, "agent archive\n", nullptr, Verdict::kValid},
      {"prehashed, empty file", false, "", nullptr, Verdict::kValid},
      {"legacy, empty file", true, "", nullptr, Verdict::kValid},
      {"prehashed, several chunks", false, large, nullptr, Verdict::kValid},
      {"legacy, several chunks", true, large, nullptr, Verdict::kValid},
      {"prehashed, signature file with CRLF", false, "x", crlf,
       Verdict::kValid},
      {"prehashed, last byte changed", false, large, flipLastByte,
       Verdict::kMismatch},
      {"legacy, last byte changed", true, large, flipLastByte,
       Verdict::kMismatch},
      {"prehashed, byte appended", false, "agent", appendToFile,
       Verdict::kMismatch},
      {"legacy, byte appended", true, "agent", appendToFile,
       Verdict::kMismatch},
      {"prehashed, trusted comment edited", false, "agent", editComment,
       Verdict::kMismatch},
      {"legacy, trusted comment edited", true, "agent", editComment,
       Verdict::kMismatch},
      {"signed by another key", false, "agent", signWithOtherKey,
       Verdict::kOtherKey},
      {"legacy, signed by another key", false, "agent",
       signLegacyWithOtherKey, Verdict::kOtherKey},
      {"global signature of another signature", false, "agent",
       takeAnotherGlobalSignature, Verdict::kMismatch},
      {"prehashed signature relabelled legacy", false, "agent",
       relabelAsLegacy, Verdict::kMismatch},
      {"key id right, key wrong", false, "agent", keepIdChangeKey,
       Verdict::kMismatch},
      {"garbage signature", false, "agent", garbage, Verdict::kMalformed},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case keeps one case's files from being taken for another's. The
    // increment happens here, so the key file written below for file0 is key1.
    Scene scene{write("file" + std::to_string(index++), c.content), "",
                trustedKey_};
    scene.signature = signWithMinisign(trusted_, scene.file, c.legacy, kComment);
    ASSERT_FALSE(HasFailure());
    if (c.change) c.change(scene);
    // `change` may sign again or write files, so its failures need the same check as the first
    // signing.
    ASSERT_FALSE(HasFailure());

    // Starting from -1 shows that verifyFile itself stores the 0, also when it stops at the
    // signature's text.
    int readError = -1;
    EXPECT_EQ(verifyFile(scene.file.string(), scene.signature, scene.key,
                         &readError),
              c.verdict);
    EXPECT_EQ(readError, 0);
    // The same scene through the descriptor overload, this time without `readError`, which callers
    // may leave out.
    base::Fd fd(::open(scene.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(verifyFile(fd.get(), scene.signature, scene.key), c.verdict);

    // minisign itself, given the same three things, must agree.
    std::filesystem::path signatureFile = scene.file.string() + ".checked";
    testsupport::writeFile(signatureFile, scene.signature);
    // Written from scene.key, not from the trusted pair's file, so that minisign also sees a key
    // the case has changed.
    std::filesystem::path keyFile = write(
        "key" + std::to_string(index),
        "untrusted comment: key\n" + publicKeyLine(scene.key) + "\n");
    // minisign only accepts or refuses here, so kMalformed, kOtherKey and kMismatch all have to
    // correspond to a refusal.
    EXPECT_EQ(minisignAccepts(keyFile, scene.file, signatureFile),
              c.verdict == Verdict::kValid);
  }
}

TEST_F(FileVerificationTest, ReadsFromTheStartAndLeavesTheOffsetAlone) {
  for (bool legacy : {false, true}) {
    std::filesystem::path file = write("file", "0123456789");
    std::string signature = signWithMinisign(trusted_, file, legacy, kComment);
    base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // A check that began at the current offset would see only "456789" and fail.
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    EXPECT_EQ(verifyFile(fd.get(), signature, trustedKey_), Verdict::kValid)
        << legacy;
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 4) << legacy;
  }
}

TEST_F(FileVerificationTest, UnreadableFileDoesNotMatch) {
  // The two kinds of signature read the file in different ways, and both must report the same
  // errno.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::filesystem::path file = write("file", "content");
    std::string signature = signWithMinisign(trusted_, file, legacy, kComment);
    int readError = 0;
    EXPECT_EQ(verifyFile((dir_ / "missing").string(), signature, trustedKey_,
                         &readError),
              Verdict::kMismatch);
    EXPECT_EQ(readError, ENOENT);
    // A directory can be opened read-only, so the error arises later: from the read for a
    // prehashed signature, from the file type check for a legacy one.
    EXPECT_EQ(verifyFile(dir_.path().string(), signature, trustedKey_,
                         &readError),
              Verdict::kMismatch);
    EXPECT_EQ(readError, EISDIR);
    EXPECT_EQ(verifyFile(-1, signature, trustedKey_, &readError),
              Verdict::kMismatch);
    EXPECT_EQ(readError, EBADF);
  }
}

// What is wrong with the signature itself is told before the file is read.
TEST_F(FileVerificationTest, SignatureFaultsComeBeforeReadFaults) {
  std::filesystem::path file = write("file", "content");
  std::string other = signWithMinisign(other_, file, false, kComment);
  // With no file at this path, a check that opened it first would report ENOENT instead of the 0
  // expected below.
  std::string missing = (dir_ / "missing").string();
  int readError = -1;
  EXPECT_EQ(verifyFile(missing, "garbage", trustedKey_, &readError),
            Verdict::kMalformed);
  EXPECT_EQ(readError, 0);
  EXPECT_EQ(verifyFile(missing, other, trustedKey_, &readError),
            Verdict::kOtherKey);
  EXPECT_EQ(readError, 0);
}

// The process's data (heap and private writable mappings), as RLIMIT_DATA
// counts it.
rlim_t dataInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB, as in "VmData: 1234 kB". stoull skips the blanks and stops
    // at the unit, and 1234 * 1024 makes 1263616 bytes.
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024;
  }
  ADD_FAILURE() << "no VmData in /proc/self/status";
  return 0;
}

// A 400 MiB archive under a legacy signature takes no memory of the
// program's own: with its data limited to what it uses plus 64 MiB
// (RLIMIT_DATA counts the heap and anonymous mappings, not a read-only
// mapping of a file), the check still succeeds. Sparse, so it costs no disk.
TEST_F(FileVerificationTest, LegacyCheckOfALargeFileNeedsNoMemoryForIt) {
  // Far more than the 64 MiB of headroom, so a check that read the file into the heap would run
  // out.
  constexpr off_t kSize = off_t{400} << 20;
  std::filesystem::path file = write("large", "an agent archive, then zeros");
  {
    base::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
  }
  // Signing comes before the limit is lowered, because child processes inherit resource limits.
  std::string signature = signWithMinisign(trusted_, file, true, kComment);
  ASSERT_FALSE(HasFailure());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &saved), 0);
  // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
  // again afterwards without privileges.
  const struct rlimit lowered {dataInUse() + (rlim_t{64} << 20), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &lowered), 0);
  int readError = 0;
  const Verdict verdict = verifyFile(file.string(), signature, trustedKey_, &readError);
  // Restored before the results are looked at, so that neither reporting a failure nor a later
  // test runs under the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &saved), 0);
  EXPECT_EQ(verdict, Verdict::kValid);
  EXPECT_EQ(readError, 0);
}

// A legacy signature is checked up to a size: past the limit it is
// refused before anything is allocated or read. Sparse, so it costs no disk.
TEST_F(FileVerificationTest, LegacyCheckRefusesHugeFiles) {
  std::filesystem::path file = write("file", "content");
  // Signed while still small; the file is stretched afterwards to one byte past the limit,
  // 4294967297 bytes.
  std::string signature = signWithMinisign(trusted_, file, true, kComment);
  {
    base::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::ftruncate(fd.get(),
                          static_cast<off_t>(kMaxLegacySignedFileSize + 1)),
              0);
  }
  int readError = 0;
  EXPECT_EQ(verifyFile(file.string(), signature, trustedKey_, &readError),
            Verdict::kMismatch);
  // The stretched content would not match the signature anyway, so EFBIG is what shows that the
  // size was the reason.
  EXPECT_EQ(readError, EFBIG);
}

}  // namespace
}  // namespace signing
