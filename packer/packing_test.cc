/*
 * Runs packInstaller on small inputs in a temporary directory and reads the result back with a
 * separate test ZIP reader. The fixture prepares a stub, a bundle and an agent archive together
 * with options that pack successfully; a test changes what it needs and then checks the order,
 * contents and metadata of the entries, or the error message. Failure tests also compare the
 * directory listing, which shows whether a temporary file or partial output was left. The last
 * test covers the search for the default stub and needs no fixture.
 */
#include "packer/packing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "packer/test_files.h"
#include "packer/test_zip_reader.h"
#include "signing/public_key.h"
#include "base/owned_handles.h"

namespace packer {
namespace {

// Gives each test its own directory of valid inputs. agent.zip is written but not put into the
// options, so it shows in the listings while only tests that set agentArchivePath pack it.
class PackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The smallest program with the installer program's mark.
    stub_ = markedStub();
    writeFile(dir_.file("stub"), stub_);
    writeFile(dir_.file("bundle.zip"), textBundle(300000, 1));
    writeFile(dir_.file("agent.zip"), agentArchive(5000, 2));
    options_.bundlePath = dir_.file("bundle.zip");
    options_.url = "https://example.com/agent?v=1";
    options_.outputPath = dir_.file("installer");
    options_.stubPath = dir_.file("stub");
  }

  // Sorted, because the order in which a directory yields its names is not fixed.
  std::vector<std::string> listing() const {
    std::vector<std::string> names = dir_.list();
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::string> names(const ParsedArchive& archive) {
    std::vector<std::string> result;
    for (const ParsedEntry& entry : archive.entryList) result.push_back(entry.name);
    return result;
  }

  TempDir dir_;
  Bytes stub_;
  PackOptions options_;
};

TEST_F(PackingTest, WritesTheStubImageThenThePayload) {
  // A mask of 077 would cut 0755 down to 0700 if the mode were left to file creation; the finished
  // program must be 0755 whatever the mask. The old mask is put back before the first assertion
  // can leave the test.
  mode_t oldMask = ::umask(077);
  Status status = packInstaller(options_);
  ::umask(oldMask);
  ASSERT_TRUE(status.ok()) << status.message();

  struct stat info;
  ASSERT_EQ(::stat(options_.outputPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  Bytes output = readFile(options_.outputPath);
  ASSERT_GT(output.size(), stub_.size());
  EXPECT_TRUE(std::equal(stub_.begin(), stub_.end(), output.begin()));
  ParsedArchive archive = parseArchive(output);
  EXPECT_EQ(archive.start, stub_.size());
  EXPECT_EQ(names(archive),
            (std::vector<std::string>{"bundle.zip", "installAgentURL.txt"}));
  EXPECT_EQ(archive.entryList.at(0).data, readFile(options_.bundlePath));
  const Bytes& url = archive.entryList.at(1).data;
  EXPECT_EQ(std::string(url.begin(), url.end()), options_.url);
  EXPECT_EQ(listing(), (std::vector<std::string>{"agent.zip", "bundle.zip",
                                                 "installer", "stub"}))
      << "no temporary file may stay behind";
}

// What the packer tells the writer about each entry (the writer's own test
// covers how it lands in the fields): a file's entry has the file's owner
// and time, the URL file, made here, the packer's owner and the time of
// packing.
TEST_F(PackingTest, EntriesCarryTheOwnerAndTimeOfTheirSource) {
  const time_t old = 1500000000;
  const struct utimbuf times = {old, old};
  ASSERT_EQ(::utime(options_.bundlePath.c_str(), &times), 0);
  // Only root can give the bundle an owner that is not the packer's.
  const bool chowned = ::geteuid() == 0;
  if (chowned) {
    ASSERT_EQ(::chown(options_.bundlePath.c_str(), 4321, 4322), 0);
  }
  const uint32_t bundleUid = chowned ? 4321 : ::getuid();
  const uint32_t bundleGid = chowned ? 4322 : ::getgid();

  // Packing happens at some moment between the two readings, so the URL entry's time is checked as
  // a range in whole seconds.
  const time_t before = ::time(nullptr);
  ASSERT_TRUE(packInstaller(options_).ok());
  const time_t after = ::time(nullptr);
  ParsedArchive archive = parseArchive(readFile(options_.outputPath));
  ASSERT_EQ(archive.entryList.size(), 2u);

  const auto owner = [](const ParsedEntry& entry) {
    // One version byte and one size byte put the uid at offset 2; its four bytes and the next size
    // byte put the gid at 2 + 4 + 1 = 7.
    const Bytes& field = entry.extra.at(0x7875);  // version, size, uid, size, gid
    return std::make_pair(get32(field.data() + 2), get32(field.data() + 7));
  };
  const auto modified = [](const ParsedEntry& entry) {
    // The first byte holds flags, so the modification time starts at offset 1.
    return static_cast<time_t>(get32(entry.extra.at(0x5455).data() + 1));
  };
  const ParsedEntry& bundle = archive.entryList[0];
  const ParsedEntry& url = archive.entryList[1];
  EXPECT_EQ(owner(bundle), std::make_pair(bundleUid, bundleGid));
  EXPECT_EQ(modified(bundle), old);
  EXPECT_EQ(owner(url), std::make_pair(static_cast<uint32_t>(::getuid()),
                                       static_cast<uint32_t>(::getgid())));
  EXPECT_GE(modified(url), before);
  EXPECT_LE(modified(url), after);
}

TEST_F(PackingTest, AgentArchiveBecomesTheThirdEntry) {
  options_.agentArchivePath = dir_.file("agent.zip");
  ASSERT_TRUE(packInstaller(options_).ok());
  ParsedArchive archive = parseArchive(readFile(options_.outputPath));
  EXPECT_EQ(names(archive),
            (std::vector<std::string>{"bundle.zip", "installAgentURL.txt",
                                      "InstallAgent.zip"}));
  EXPECT_EQ(archive.entryList.at(2).data, readFile(dir_.file("agent.zip")));
}

// The installer reads the key file like the URL file: one line, no line end.
TEST_F(PackingTest, AgentPublicKeyFollowsTheUrlInTheSameForm) {
  const std::string keyLine =
      "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG";
  // The input has a comment line and CR LF line ends; neither may reach the payload, which gets
  // the key line alone.
  options_.agentPublicKey = signing::parsePublicKey(
      "untrusted comment: minisign public key F4673FA6AEE84CBD\r\n" + keyLine +
      "\r\n");
  // A key that failed to parse would just be absent, and packing would then succeed without a key
  // entry.
  ASSERT_TRUE(options_.agentPublicKey.has_value());
  options_.agentArchivePath = dir_.file("agent.zip");
  ASSERT_TRUE(packInstaller(options_).ok());
  ParsedArchive archive = parseArchive(readFile(options_.outputPath));
  EXPECT_EQ(names(archive),
            (std::vector<std::string>{"bundle.zip", "installAgentURL.txt",
                                      "installAgentPublicKey.txt",
                                      "InstallAgent.zip"}));
  ASSERT_EQ(archive.entryList.size(), 4u);
  const ParsedEntry& url = archive.entryList[1];
  const ParsedEntry& key = archive.entryList[2];
  EXPECT_EQ(std::string(key.data.begin(), key.data.end()), keyLine);
  EXPECT_EQ(archive.entryList[3].data, readFile(dir_.file("agent.zip")));
  // Made here like the URL file, it has the URL file's owner and time.
  EXPECT_EQ(key.extra, url.extra);
  EXPECT_EQ(key.date, url.date);
  EXPECT_EQ(key.time, url.time);
}

TEST_F(PackingTest, PackingAPackedProgramReplacesItsPayload) {
  options_.agentArchivePath = dir_.file("agent.zip");
  ASSERT_TRUE(packInstaller(options_).ok());
  std::string first = dir_.file("first");
  // The packed program becomes the stub of the second run, so it is moved off the output path
  // which that run writes to.
  ASSERT_EQ(::rename(options_.outputPath.c_str(), first.c_str()), 0);

  writeFile(dir_.file("bundle.zip"), randomBundle(70000, 3));
  options_.stubPath = first;
  // With no agent in the second run, an InstallAgent.zip in the result could come only from the
  // old payload.
  options_.agentArchivePath.reset();
  ASSERT_TRUE(packInstaller(options_).ok());
  Bytes output = readFile(options_.outputPath);
  EXPECT_TRUE(std::equal(stub_.begin(), stub_.end(), output.begin()));
  ParsedArchive archive = parseArchive(output);
  EXPECT_EQ(archive.start, stub_.size()) << "the old payload must be gone";
  EXPECT_EQ(names(archive),
            (std::vector<std::string>{"bundle.zip", "installAgentURL.txt"}));
  EXPECT_EQ(archive.entryList.at(0).data, readFile(options_.bundlePath));
}

TEST_F(PackingTest, LevelOptionTurnsOffDetection) {
  writeFile(dir_.file("bundle.zip"), randomBundle(3 << 20, 4));
  // Random data gains nothing from compression, so the default policy stores its chunks. Giving a
  // level turns this detection off, and the same input must then go through deflate, with a count
  // of 0.
  DeflateStats stats;
  ASSERT_TRUE(packInstaller(options_, &stats).ok());
  EXPECT_EQ(stats.storedChunks, 3u);
  options_.level = 6;
  // The same stats object can be used again: a successful run assigns it as a whole and does not
  // add to it.
  ASSERT_TRUE(packInstaller(options_, &stats).ok());
  EXPECT_EQ(stats.storedChunks, 0u);
  EXPECT_EQ(parseArchive(readFile(options_.outputPath)).entryList.at(0).data,
            readFile(options_.bundlePath));
}

struct BadInput {
  const char* name;
  std::function<void(PackOptions&)> setUp;
  std::function<std::string(const TempDir&)> message;
};

TEST_F(PackingTest, BadInputLeavesTheOutputAlone) {
  const std::string kNoFile = ": No such file or directory";
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const BadInput cases[] = {
      {"missing bundle",
       [](PackOptions& o) { o.bundlePath += ".missing"; },
       [&](const TempDir& d) {
         return "cannot read bundle " + d.file("bundle.zip.missing") + kNoFile;
       }},
      {"bundle is a directory",
       [](PackOptions& o) { o.bundlePath = ::testing::TempDir(); },
       [](const TempDir&) {
         return "cannot read bundle " + ::testing::TempDir() +
                ": Is a directory";
       }},
      {"bundle is a FIFO",
       [&](PackOptions& o) { o.bundlePath = fifo; },
       [&](const TempDir&) {
         return "cannot read bundle " + fifo + ": not a regular file";
       }},
      {"missing stub",
       [](PackOptions& o) { o.stubPath = "/nonexistent/stub"; },
       [&](const TempDir&) {
         return "cannot read stub /nonexistent/stub" + kNoFile;
       }},
      {"stub is not a program",
       [](PackOptions& o) { o.stubPath = o.bundlePath; },
       [](const TempDir& d) {
         return "stub " + d.file("bundle.zip") +
                " is not an x86-64 ELF64 executable: no ELF magic number";
       }},
      {"missing agent archive",
       [](PackOptions& o) { o.agentArchivePath = "/no/agent.zip"; },
       [&](const TempDir&) {
         return "cannot read agent archive /no/agent.zip" + kNoFile;
       }},
      {"output directory missing",
       [](PackOptions& o) { o.outputPath = "/nonexistent/dir/out"; },
       [&](const TempDir&) {
         return "cannot write output /nonexistent/dir/out" + kNoFile;
       }},
      {"output is a directory",
       [](PackOptions& o) { o.outputPath = ::testing::TempDir(); },
       [](const TempDir&) {
         return "cannot write output " + ::testing::TempDir() +
                ": Is a directory";
       }},
  };
  writeFile(options_.outputPath, Bytes{'o', 'l', 'd'});
  // Taken once the FIFO and the old output exist, so any later difference is a file that packing
  // added or removed.
  std::vector<std::string> before = listing();
  for (const BadInput& bad : cases) {
    PackOptions options = options_;
    bad.setUp(options);
    Status status = packInstaller(options);
    EXPECT_EQ(status.message(), bad.message(dir_)) << bad.name;
    EXPECT_EQ(listing(), before) << bad.name;
    EXPECT_EQ(readFile(options_.outputPath), (Bytes{'o', 'l', 'd'})) << bad.name;
  }
}

// A write that fails half-way (here: the file size limit) must not leave a
// partial file under either name.
TEST_F(PackingTest, FailedWriteRemovesTheTemporaryFile) {
  writeFile(dir_.file("bundle.zip"), randomBundle(4 << 20, 5));
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process; with it ignored, the
  // write fails with EFBIG and packInstaller can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  // Room for the stub and 1 MiB, while the payload is about 4 MiB of random data, so the write
  // fails after part of the file is out. Only the soft limit changes, so it can be raised again
  // without privileges.
  limited.rlim_cur = stub_.size() + (1 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Status status = packInstaller(options_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  (void)::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(status.message(),
            "cannot write output " + options_.outputPath + ": File too large");
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"agent.zip", "bundle.zip", "stub"}));
}

TEST(DefaultStubTest, SitsBesideTheRunningProgram) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Holds even with no stub built: when neither candidate exists, defaultStubPath still returns
  // the one beside the program. Adding 1 to the slash's position keeps the slash in the directory
  // part.
  EXPECT_EQ(defaultStubPath(),
            self.substr(0, self.rfind('/') + 1) + "bootstrap-installer");
}

}  // namespace
}  // namespace packer
