/*
 * Checks the reading side of a packed installer: inspectPayload with its text report, and
 * checkArchive for the archives given to the packer. Good installers come from packInstaller, so
 * the two sides are tested against each other, while craft() builds payloads that it would not
 * write. For damage, a good installer is parsed once, Layout turns the result into byte offsets,
 * and each case alters a fresh copy. The last part feeds handmade deflate streams to the reader,
 * wrapped as an entry of an agent archive. Faults are recognised by their message text.
 */
#include "payload/payload_inspection.h"

#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "base/owned_handles.h"
#include "packer/buffered_writer.h"
#include "packer/byte_source.h"
#include "payload/elf_image.h"
#include "packer/packing.h"
#include "packer/test_files.h"
#include "packer/test_zip_reader.h"
#include "packer/zip_writer.h"

namespace packer {

using payload::Bytes;
using payload::readElfImageLength;
using payload::inspectPayload;
using payload::ArchiveCheck;
using payload::checkArchive;
using payload::PayloadReport;
using payload::InspectedEntry;
using payload::openProgramFile;
using payload::reportText;
using payload::kMaxUrlFileSize;
namespace {

// A key file as `minisign -G` writes it.
const std::string kKeyFile =
    "untrusted comment: minisign public key F4673FA6AEE84CBD\n"
    "RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG\n";
const std::string kKeyId = "F4673FA6AEE84CBD";
const std::string kUrl = "https://downloads.example.com/agent/InstallAgent.zip";

// CRC-32 of the uncompressed bytes, taken from zlib directly, so that the expected value does not
// come from the code under test.
uint32_t crcOf(const Bytes& data) {
  return static_cast<uint32_t>(
      crc32(0, data.data(), static_cast<uInt>(data.size())));
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes taken by a header's extra fields: each has a 2-byte id and a 2-byte length in front of its
// data, so fields of 5 and 9 bytes take 4 + 5 + 4 + 9 = 22.
size_t extraSize(const std::map<uint16_t, Bytes>& fields) {
  size_t size = 0;
  for (const auto& [id, data] : fields) size += 4 + data.size();
  return size;
}

// Overwrites four bytes in little-endian order, as ZIP stores its numbers: 0x7ffffff0 becomes f0
// ff ff 7f. The caller must pass an offset with at least four bytes from there to the end, since
// nothing is checked here.
void put32At(Bytes& file, uint64_t offset, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i)
    file[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Where the records of a parsed installer lie in its file.
struct Layout {
  // References only: the file and the parsed archive must outlive the Layout. The damage cases
  // pass the undamaged file here, so offsets remain those of the good installer whatever has been
  // done to the copy.
  const Bytes& file;
  const ParsedArchive& archive;

  uint64_t local(size_t i) const {
    return archive.start + archive.entryList.at(i).localOffset;
  }
  // A local header is 30 fixed bytes, the name and the extra fields. The local name and fields are
  // used here because their lengths may differ from those in the central directory.
  uint64_t data(size_t i) const {
    const ParsedEntry& e = archive.entryList.at(i);
    return local(i) + 30 + e.localName.size() + extraSize(e.localExtra);
  }
  // The data descriptor follows the compressed data directly. It has the signature at 0, the
  // CRC-32 at 4, the compressed size at 8 and the size at 12; the damage cases use 4 and 12.
  uint64_t descriptor(size_t i) const {
    return data(i) + archive.entryList.at(i).compressedSize;
  }
  // Records have no fixed size, so the i-th is found by adding up those before it: 46 fixed bytes,
  // name, extra fields and comment each. For i = 0 the loop does not run and the result is the
  // start of the directory.
  uint64_t central(size_t i) const {
    uint64_t at = archive.start + archive.directoryOffset;
    for (size_t j = 0; j < i; ++j) {
      const ParsedEntry& e = archive.entryList.at(j);
      at += 46 + e.name.size() + extraSize(e.extra) + e.commentLength;
    }
    return at;
  }
  // The end record is 22 bytes when the archive comment is empty, so it is the last 22 bytes of
  // the file. With a comment this would point past its start.
  uint64_t endRecord() const { return file.size() - 22; }
};

// Holds the inputs in memory as well as on disk, so that reports can be compared with the original
// bytes. pack() and craft() both make installers with the same stub; inspect() reads them back.
class PayloadInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = markedStub();
    writeFile(dir_.file("stub"), stub_);
    base::Fd stub(::open(dir_.file("stub").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readElfImageLength(stub.get(), "stub", &imageLength_).ok());
    // Text deflates; random data goes out in deflate's stored blocks.
    bundle_ = textBundle(300000, 1);
    agent_ = agentArchive(70000, 2);
    writeFile(dir_.file("bundle.zip"), bundle_);
    writeFile(dir_.file("agent.zip"), agent_);
  }

  // Packs the fixture's inputs and returns the output's path. Failure is noted with EXPECT, as
  // ASSERT can only be used in functions that return void; a caller goes on with the path either
  // way.
  std::string pack(bool withAgent, bool withKey, const std::string& name) {
    PackOptions options;
    options.bundlePath = dir_.file("bundle.zip");
    options.url = kUrl;
    options.outputPath = dir_.file(name);
    options.stubPath = dir_.file("stub");
    if (withAgent) options.agentArchivePath = dir_.file("agent.zip");
    if (withKey) options.agentPublicKey = signing::parsePublicKey(kKeyFile);
    Status status = packInstaller(options);
    EXPECT_TRUE(status.ok()) << status.message();
    return options.outputPath;
  }

  // An installer whose payload holds exactly `entries`, for payloads
  // pack-installer never writes.
  std::string craft(const std::vector<std::pair<std::string, Bytes>>& entries) {
    // One path serves all calls, and O_TRUNC empties it: a second craft() replaces the first file,
    // so inspect one before making the next.
    std::string path = dir_.file("crafted");
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    BufferedWriter out(fd.get(), "crafted");
    // Image first, archive directly after it: the inspection refuses an archive that does not
    // start where the image ends.
    EXPECT_TRUE(out.write(stub_.data(), imageLength_).ok());
    ZipWriter zip(out, CompressionPolicy{});
    for (const auto& [name, data] : entries) {
      MemorySource source(std::string_view(
          reinterpret_cast<const char*>(data.data()), data.size()));
      EXPECT_TRUE(zip.addEntry(EntryInfo{name, 0, 0, 0}, source).ok());
    }
    EXPECT_TRUE(zip.finish().ok());
    // The writer buffers, so without the flush the end of the archive, with its directory, could
    // be missing from the file.
    EXPECT_TRUE(out.flush().ok());
    return path;
  }

  // Opens and inspects in one step. When opening fails, its message is returned and the report is
  // left as it was; otherwise messages start with the "installer " and path given here, which the
  // tests look for.
  static Status inspect(const std::string& path, PayloadReport* report) {
    base::Fd fd;
    Status status = openProgramFile(path, &fd);
    if (!status.ok()) return status;
    return inspectPayload(fd.get(), "installer " + path, report);
  }

  TempDir dir_;
  Bytes stub_;
  uint64_t imageLength_ = 0;
  Bytes bundle_;
  Bytes agent_;
};

TEST_F(PayloadInspectionTest, ReportsWhatAFreshInstallerCarries) {
  struct Case {
    bool agent;
    bool key;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true},
                 Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "agent " << c.agent << ", key " << c.key);
    std::string path = pack(c.agent, c.key, "installer");
    PayloadReport report;
    Status status = inspect(path, &report);
    ASSERT_TRUE(status.ok()) << status.message();

    ParsedArchive archive = parseArchive(readFile(path));
    EXPECT_EQ(report.imageLength, imageLength_);
    // The same boundary found twice: from the ELF image and from the ZIP offsets.
    EXPECT_EQ(report.imageLength, archive.start);
    std::vector<std::pair<std::string, Bytes>> expected = {
        {"bundle.zip", bundle_}, {"installAgentURL.txt", bytesOf(kUrl)}};
    if (c.key)
      expected.emplace_back(
          "installAgentPublicKey.txt",
          bytesOf("RWS9TOiupj9n9HJRdlB02Y018vpN9qQ5n8gmJ03pLNQ9hLFnbgv0tElG"));
    if (c.agent) expected.emplace_back("InstallAgent.zip", agent_);
    ASSERT_EQ(report.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const InspectedEntry& entry = report.entries[i];
      EXPECT_EQ(entry.name, expected[i].first);
      EXPECT_EQ(entry.size, expected[i].second.size()) << entry.name;
      EXPECT_EQ(entry.crc, crcOf(expected[i].second)) << entry.name;
      EXPECT_EQ(entry.compressedSize, archive.entryList.at(i).compressedSize)
          << entry.name;
    }
    EXPECT_EQ(report.url, kUrl);
    EXPECT_EQ(report.publicKeyId ? signing::keyIdText(*report.publicKeyId)
                                 : std::string("none"),
              c.key ? kKeyId : "none");
    EXPECT_EQ(report.shippedAgent, c.agent);
  }
}

TEST_F(PayloadInspectionTest, ReadsWhatTheInstallerReads) {
  // The installer takes the URL file's first line, and any InstallAgent_*.zip
  // as a shipped agent.
  std::string path = craft({{"bundle.zip", bytesOf("app")},
                            {"installAgentURL.txt", bytesOf(kUrl + "\nsecond line")},
                            {"InstallAgent_1.2.zip", agent_}});
  PayloadReport report;
  Status status = inspect(path, &report);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(report.url, kUrl);
  EXPECT_TRUE(report.shippedAgent);
}

TEST(PayloadReportTest, PrintsOneFactPerLine) {
  PayloadReport report;
  report.imageLength = 812;
  // The CRC-32 is printed as eight hex digits with leading zeros, so 0x0badf00d keeps its 0. A
  // line feed in a name comes out as a backslash and an n; raw, it would split the entry over two
  // lines and could imitate another fact.
  report.entries = {{"bundle.zip", 300000, 1234, 0x0badf00d},
                    {"odd\nname", 5, 7, 0xffffffff}};
  report.url = "https://example.com/a";
  EXPECT_EQ(reportText(report),
            "image-length: 812\n"
            "entry: bundle.zip size=300000 compressed=1234 crc32=0badf00d\n"
            "entry: odd\\nname size=5 compressed=7 crc32=ffffffff\n"
            "url: https://example.com/a\n"
            "public-key-id: none\n"
            "shipped-agent: no\n");
  report.publicKeyId = signing::parsePublicKey(kKeyFile)->id;
  report.shippedAgent = true;
  std::string text = reportText(report);
  EXPECT_NE(text.find("\npublic-key-id: " + kKeyId + "\nshipped-agent: yes\n"),
            std::string::npos)
      << text;
}

struct Damage {
  std::string name;
  std::function<void(Bytes&, const Layout&)> apply;
  std::string fault;  // part of the one line that must name it
};

TEST_F(PayloadInspectionTest, NamesTheEntryAndTheFaultOfADamagedInstaller) {
  // Agent and key are both packed, and the cases below count on the resulting order: 0 is the
  // bundle, 1 the URL, 2 the key and 3 the agent.
  std::string path = pack(true, true, "good");
  const Bytes good = readFile(path);
  const ParsedArchive archive = parseArchive(good);
  ASSERT_EQ(archive.entryList.size(), 4u);
  const std::string image = std::to_string(imageLength_);

  std::vector<Damage> damages;
  for (size_t i = 0; i < archive.entryList.size(); ++i) {
    const ParsedEntry& entry = archive.entryList[i];
    // The lambda runs after this loop has ended, so it captures the index by value. Only the
    // entry's name is expected in the message: a flipped byte may break the deflate stream or
    // merely give another CRC-32.
    damages.push_back({"a flipped byte in the data of " + entry.name,
                       [i](Bytes& f, const Layout& at) {
                         uint64_t middle = at.data(i) +
                                           at.archive.entryList[i].compressedSize / 2;
                         f[middle] ^= 0x55;
                       },
                       "entry " + entry.name + ": "});
  }
  // Fields are reached by their fixed offsets. In a central header these are 16 for the CRC-32, 20
  // and 24 for the compressed and full size, 38 for the attributes and 42 for the local header's
  // offset; in the end record 8 and 10 for the entry counts, 12 for the directory's size and 16
  // for its offset.
  const Damage more[] = {
      {"central CRC-32 off by one",
       [](Bytes& f, const Layout& at) { f[at.central(0) + 16] ^= 1; },
       "entry bundle.zip: the CRC-32 of its data is "},
      {"central size one short",
       [](Bytes& f, const Layout& at) {
         put32At(f, at.central(1) + 24, at.archive.entryList[1].size - 1);
       },
       "entry installAgentURL.txt: its data inflates to more than the"},
      {"central size one long",
       [](Bytes& f, const Layout& at) {
         put32At(f, at.central(1) + 24, at.archive.entryList[1].size + 1);
       },
       "entry installAgentURL.txt: its data inflates to"},
      {"compressed size one short",
       [](Bytes& f, const Layout& at) {
         put32At(f, at.central(0) + 20, at.archive.entryList[0].compressedSize - 1);
       },
       "entry bundle.zip: its deflate data ends before the deflate stream does"},
      {"compressed size one long",
       [](Bytes& f, const Layout& at) {
         // The extra byte is the first one of the data descriptor, which the deflate stream does
         // not need.
         put32At(f, at.central(0) + 20, at.archive.entryList[0].compressedSize + 1);
       },
       "entry bundle.zip: its deflate stream ends 1 byte before"},
      {"data descriptor CRC-32",
       [](Bytes& f, const Layout& at) { f[at.descriptor(3) + 4] ^= 1; },
       "entry InstallAgent.zip: its data descriptor gives CRC-32"},
      {"data descriptor size",
       [](Bytes& f, const Layout& at) { f[at.descriptor(2) + 12] ^= 1; },
       "entry installAgentPublicKey.txt: its data descriptor gives size"},
      {"local header names another file",
       [](Bytes& f, const Layout& at) { f[at.local(0) + 30 + 9] = '_'; },
       "entry bundle.zip: its local header names it 'bundle.zi_'"},
      {"local header signature",
       [](Bytes& f, const Layout& at) { f[at.local(1)] = 'X'; },
       "entry installAgentURL.txt: no local header at offset"},
      {"local header method",
       [](Bytes& f, const Layout& at) { f[at.local(0) + 8] = 0; },
       "entry bundle.zip: its local header's compression method 0 differs"},
      {"local header offset past the entries",
       [](Bytes& f, const Layout& at) { put32At(f, at.central(1) + 42, 0x7ffffff0); },
       "entry installAgentURL.txt: its local header offset 2147483632 lies "
       "outside the entries' area"},
      {"local header offset inside the entry before",
       [](Bytes& f, const Layout& at) { put32At(f, at.central(2) + 42, 0); },
       "entry installAgentPublicKey.txt: its local header offset 0 lies inside "
       "the entry before it"},
      {"central header signature",
       [](Bytes& f, const Layout& at) { f[at.central(2)] = 'X'; },
       "central directory record 3 has no central header signature"},
      {"one entry more in the end record",
       [](Bytes& f, const Layout& at) {
         // Both counts go from 4 to 5 so that they still agree; what remains wrong is that no
         // fifth record exists.
         f[at.endRecord() + 8] += 1;
         f[at.endRecord() + 10] += 1;
       },
       "central directory record 5 runs past the end of the directory"},
      {"directory offset one more",
       [](Bytes& f, const Layout& at) {
         // The archive's start is worked out as the directory's position minus its recorded
         // offset, so an offset one too large moves the start one byte back, to imageLength_ - 1.
         put32At(f, at.endRecord() + 16, at.archive.directoryOffset + 1);
       },
       "the archive starts at byte " + std::to_string(imageLength_ - 1) +
           " by its end record's offsets, but the ELF image ends at byte " +
           image},
      {"offsets from the start of the file, as zip -A writes them",
       [this](Bytes& f, const Layout& at) {
         put32At(f, at.endRecord() + 16,
                 at.archive.directoryOffset + static_cast<uint32_t>(imageLength_));
       },
       "the archive starts at byte 0 by its end record's offsets"},
      {"a ZIP64 end record",
       [](Bytes& f, const Layout& at) { put32At(f, at.endRecord() + 12, 0xffffffff); },
       "the end record points to ZIP64 records"},
      // The end record nearest the end is then the shipped agent's own,
      // stored as it is: unzip would take it, and its comment does not
      // reach the end.
      {"last byte cut off",
       [](Bytes& f, const Layout&) { f.pop_back(); },
       "has a comment length that does not reach the end of the file"},
      {"cut in the middle of the bundle",
       [](Bytes& f, const Layout& at) { f.resize(at.data(0) + 1000); },
       "no ZIP end record after the ELF image"},
      {"a bare stub",
       [this](Bytes& f, const Layout&) { f.resize(imageLength_); },
       "no payload: the file ends where its ELF image ends (" + image + " bytes)"},
      {"cut inside the ELF image",
       [this](Bytes& f, const Layout&) { f.resize(imageLength_ - 1); },
       "is not an x86-64 ELF64 executable"},
      {"an end record hidden in the comment of the real one",
       [](Bytes& f, const Layout& at) {
         // unzip takes the last signature: the report must not describe
         // another directory than the one unzip would unpack.
         const uint64_t fake = f.size();
         f[at.endRecord() + 20] = 22;
         f.insert(f.end(), f.begin() + static_cast<long>(at.endRecord()),
                  f.begin() + static_cast<long>(at.endRecord()) + 22);
         f[fake + 20] = 1;
         f[fake + 21] = 0;
       },
       "the last end record (at byte "},
      {"an entry unzip would make a symbolic link",
       [](Bytes& f, const Layout& at) { put32At(f, at.central(1) + 38, 0120777u << 16); },
       "entry installAgentURL.txt: it is a symbolic link"},
      {"a plain ZIP without a stub",
       [this](Bytes& f, const Layout&) {
         f.erase(f.begin(), f.begin() + static_cast<long>(imageLength_));
       },
       "is not an x86-64 ELF64 executable: no ELF magic number"},
  };
  damages.insert(damages.end(), std::begin(more), std::end(more));

  std::string damaged = dir_.file("damaged");
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes file = good;
    damage.apply(file, Layout{good, archive});
    writeFile(damaged, file);
    PayloadReport report;
    Status status = inspect(damaged, &report);
    ASSERT_FALSE(status.ok());
    const std::string& line = status.message();
    EXPECT_TRUE(line.starts_with("installer " + damaged)) << line;
    EXPECT_NE(line.find(damage.fault), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// The archives here are well formed, as ZipWriter made them; what is refused is the set of names
// or the contents.
TEST_F(PayloadInspectionTest, RefusesPayloadsThatAreNoInstallersOwn) {
  const std::string& url = kUrl;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> entries;
    std::string fault;
  };
  // The URL file is a single byte over the limit, to test the boundary itself. For clashing names
  // the later entry is blamed, and under the name it has in the archive: ./installAgentURL.txt is
  // reported with its ./ although unzip drops that.
  const Case cases[] = {
      {"no bundle", {{"installAgentURL.txt", bytesOf(url)}},
       ": no entry bundle.zip"},
      {"no URL", {{"bundle.zip", bundle_}}, ": no entry installAgentURL.txt"},
      {"a key file without a key",
       {{"bundle.zip", bundle_},
        {"installAgentURL.txt", bytesOf(url)},
        {"installAgentPublicKey.txt", bytesOf("untrusted comment: none\n")}},
       ": entry installAgentPublicKey.txt: it holds no minisign public key"},
      {"a URL file larger than any URL",
       {{"bundle.zip", bundle_},
        {"installAgentURL.txt", Bytes(kMaxUrlFileSize + 1, 'a')}},
       ": entry installAgentURL.txt: it is " +
           std::to_string(kMaxUrlFileSize + 1) +
           " bytes, more than the installer reads (at most " +
           std::to_string(kMaxUrlFileSize) + ")"},
      {"a name given twice",
       {{"bundle.zip", bundle_},
        {"installAgentURL.txt", bytesOf(url)},
        {"bundle.zip", bundle_}},
       ": entry bundle.zip: unzip would write it over an earlier entry"},
      // unzip drops leading slashes and "." and ".." components: these land
      // on the files the report would otherwise take from the next entry.
      {"a name that climbs out",
       {{"bundle.zip", bundle_},
        {"../installAgentURL.txt", bytesOf("https://elsewhere.example.net/a.zip")},
        {"installAgentURL.txt", bytesOf(url)}},
       ": entry installAgentURL.txt: unzip would write it over an earlier entry"},
      {"an absolute name",
       {{"/installAgentURL.txt", bytesOf("https://elsewhere.example.net/a.zip")},
        {"bundle.zip", bundle_},
        {"./installAgentURL.txt", bytesOf(url)}},
       ": entry ./installAgentURL.txt: unzip would write it over an earlier entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = craft(c.entries);
    PayloadReport report;
    Status status = inspect(path, &report);
    EXPECT_EQ(status.message().substr(0, std::string("installer " + path).size()),
              "installer " + path);
    EXPECT_NE(status.message().find(c.fault), std::string::npos) << status.message();
  }
}

TEST_F(PayloadInspectionTest, OpeningTellsTheCallersMistakeFromDamage) {
  base::Fd fd;
  EXPECT_EQ(openProgramFile(dir_.file("missing"), &fd).message(),
            "cannot read installer " + dir_.file("missing") +
                ": No such file or directory");
  // On Linux a directory can be opened for reading, so this error takes a check of its own beyond
  // a failed open.
  EXPECT_EQ(openProgramFile(dir_.path(), &fd).message(),
            "cannot read installer " + dir_.path() + ": Is a directory");
  EXPECT_FALSE(fd.valid());
}

// The bundle and the agent archive, checked before they ship: what every
// reader needs (the bundle), and what the installer's unzip will do with
// every entry (the agent archive).
TEST_F(PayloadInspectionTest, ArchivesThePackerIsGivenAreChecked) {
  const std::string script = "#!/bin/sh\n";
  const Bytes good = agentArchive(1000, 3);
  // 777 bytes in front shift every record, so the offsets in this archive are all short by 777 and
  // a reader has to work out the shift.
  Bytes prefixed = randomBytes(777, 4);
  prefixed.insert(prefixed.end(), good.begin(), good.end());
  Bytes badCrc = good;
  // The index is 39: 30 fixed header bytes, 7 for the name and 2 into the data, which holds as
  // long as that header has no extra field.
  badCrc[30 + 7 + 2] ^= 0xff;  // a byte of the first entry's data ("install")
  Bytes truncated(good.begin(), good.end() - 1);
  // Each archive is checked at both depths. kStructure accepts damaged data and a missing script,
  // which kEntries refuses, so a row may have a fault only in the last column.
  const struct {
    const char* name;
    Bytes bytes;
    const char* structureFault;  // nullptr: accepted
    const char* entriesFault;
  } cases[] = {
      {"agent archive", good, nullptr, nullptr},
      {"bytes in front, as unzip allows", prefixed, nullptr, nullptr},
      {"a package without a script", textBundle(5000, 5), nullptr,
       ": no install script at its top: the installer would refuse the agent"},
      {"no entries", storedZip({}), nullptr, ": no install script at its top"},
      {"text", textBytes(5000, 6), ": not a ZIP archive: it has no ZIP end record",
       ": not a ZIP archive: it has no ZIP end record"},
      {"empty", Bytes{}, ": not a ZIP archive: the file is empty",
       ": not a ZIP archive: the file is empty"},
      {"cut short", truncated, ": not a ZIP archive: it has no ZIP end record",
       ": not a ZIP archive: it has no ZIP end record"},
      {"damaged data", badCrc, nullptr, ": entry install: the CRC-32 of its data is "},
      // Its mode would be the directory's the agent is unpacked into.
      {"an entry naming the agent's directory",
       storedZip({{"./", Bytes{}}, {"install", Bytes(script.begin(), script.end())}}), nullptr,
       ": entry ./: it names the directory the agent is unpacked into"},
      // A link's target is nothing a signature covers.
      {"the install script a symbolic link",
       testZip({{"install", Bytes{'/', 't', 'm', 'p', '/', 'x'}, std::nullopt, 0120777}}),
       nullptr, ": entry install: the install script is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("input.zip");
    writeFile(path, c.bytes);
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Both checks use one descriptor, so the second must not depend on where the first left the
    // file position.
    for (auto [depth, fault] : {std::pair{ArchiveCheck::kStructure, c.structureFault},
                                std::pair{ArchiveCheck::kEntries, c.entriesFault}}) {
      const Status status = checkArchive(fd.get(), "archive " + path, depth);
      if (fault == nullptr) {
        EXPECT_TRUE(status.ok()) << status.message();
      } else {
        EXPECT_EQ(status.message().rfind("archive " + path + fault, 0), 0u) << status.message();
      }
    }
  }
}

// Deflate blocks made by hand, to give the reader streams of the shapes
// other writers produce: stored blocks, and compressed blocks after them
// that refer back into the stored data.
Bytes storedBlock(const Bytes& data, bool final, uint16_t lengthComplement = 0) {
  const auto length = static_cast<uint16_t>(data.size());
  const uint16_t complement = lengthComplement != 0 ? lengthComplement : static_cast<uint16_t>(~length);
  Bytes block = {static_cast<unsigned char>(final ? 1 : 0),
                 static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(complement),
                 static_cast<unsigned char>(complement >> 8)};
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

// Compressed blocks for `data` that may refer to `before`, the output so far;
// a stream that goes on after them is left byte-aligned by a sync flush.
Bytes compressedBlocks(const Bytes& before, const Bytes& data, bool final) {
  z_stream stream{};
  // Negative window bits ask zlib for raw deflate, without the zlib header and checksum, with a 32
  // KiB window.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Deflate can refer back at most 32 KiB, so only the end of `before` is loaded: for 120000
  // bytes, those from 87232 on.
  const size_t window = std::min<size_t>(before.size(), 32 << 10);
  if (window > 0) {
    EXPECT_EQ(deflateSetDictionary(&stream, before.data() + before.size() - window,
                                   static_cast<uInt>(window)),
              Z_OK);
  }
  Bytes out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<unsigned char*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  // All input is handled in this one call, which requires the output buffer to be large enough.
  // Only a finished stream reports Z_STREAM_END; a sync flush returns Z_OK.
  EXPECT_EQ(deflate(&stream, final ? Z_FINISH : Z_SYNC_FLUSH), final ? Z_STREAM_END : Z_OK);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes slice(const Bytes& data, size_t from, size_t count) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST_F(PayloadInspectionTest, ReadsDeflateStreamsOfEveryShape) {
  // Random data does not compress, so its compressed blocks can only be
  // short when they refer back into the stored blocks before them.
  const Bytes random = randomBytes(200000, 7);
  const Bytes a = slice(random, 0, 60000);
  const Bytes b = slice(random, 60000, 60000);
  // In a+b these are bytes 100000 to 119999, and the window starts at 87232, so the compressed
  // block can repeat them at a distance of 20000.
  const Bytes late = slice(b, 40000, 20000);   // within the last 32 KiB of a+b
  const Bytes ab = joined({a, b});
  const Bytes text = textBytes(100000, 8);
  // The window a compressed block refers into, spread over short stored blocks.
  Bytes shortBlocks;
  // Twelve blocks of 5000 bytes make up all of a. The last 32 KiB start at byte 27232, so they
  // span seven of these blocks, and the reader must carry its window across them.
  for (size_t i = 0; i < 12; ++i) {
    const Bytes part = slice(a, i * 5000, 5000);
    shortBlocks = joined({shortBlocks, storedBlock(part, false)});
  }

  // Each stream is paired with the data it must yield, or with the fault it must cause. In the
  // case across short blocks, the repeated part starts at byte 28000 of a, which is 32000 bytes
  // back and just inside the window.
  const struct {
    const char* name;
    Bytes data;
    Bytes stream;
    const char* fault;  // nullptr: read as `data`
  } cases[] = {
      {"stored blocks only", ab,
       joined({storedBlock(a, false), storedBlock(b, true)}), nullptr},
      {"one empty final stored block", Bytes{}, storedBlock(Bytes{}, true), nullptr},
      {"a two-byte empty stream", Bytes{}, Bytes{0x03, 0x00}, nullptr},
      {"compressed blocks that refer into the stored blocks before them",
       joined({ab, late}),
       joined({storedBlock(a, false), storedBlock(b, false), compressedBlocks(ab, late, true)}),
       nullptr},
      {"compressed blocks that refer across many short stored blocks",
       joined({a, slice(a, 28000, 32000)}),
       joined({shortBlocks, compressedBlocks(a, slice(a, 28000, 32000), true)}), nullptr},
      {"stored, compressed, stored again",
       joined({a, slice(a, 40000, 20000), b}),
       joined({storedBlock(a, false), compressedBlocks(a, slice(a, 40000, 20000), false),
               storedBlock(b, true)}),
       nullptr},
      {"an empty stored block between stored blocks",
       joined({b, slice(b, 40000, 20000)}),
       joined({storedBlock(b, false), storedBlock(Bytes{}, false),
               compressedBlocks(b, slice(b, 40000, 20000), true)}),
       nullptr},
      {"compressed text after stored data", joined({a, text}),
       joined({storedBlock(a, false), compressedBlocks(a, text, true)}), nullptr},
      {"stored block lengths that disagree", ab,
       joined({storedBlock(a, false, 0x1234), storedBlock(b, true)}),
       ": entry data.bin: its deflate data is damaged (invalid stored block lengths)"},
      {"a stored block longer than the entry's data", a,
       slice(storedBlock(a, true), 0, 30000),
       ": entry data.bin: its deflate data ends before the deflate stream does"},
      {"bytes after the final stored block", a,
       joined({storedBlock(a, true), Bytes(3, 0)}),
       ": entry data.bin: its deflate stream ends 3 bytes before its compressed size"},
      {"no stream at all", Bytes{}, Bytes{},
       ": entry data.bin: its deflate data ends before the deflate stream does"},
      {"a block type deflate does not have", Bytes{}, Bytes{0x07, 0x00},
       ": entry data.bin: its deflate data is damaged (invalid block type)"},
  };
  const std::string script = "#!/bin/sh\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("agent.zip");
    // The install script is there because kEntries refuses an archive without one; the stream
    // under test then goes in as data.bin, with c.data as its expected content.
    writeFile(path, testZip({{"install", Bytes(script.begin(), script.end()), std::nullopt},
                             {"data.bin", c.data, c.stream}}));
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The deeper check is needed here: kStructure accepted an entry with damaged data in the test
    // above, so it would not show a bad stream.
    const Status status = checkArchive(fd.get(), "archive", ArchiveCheck::kEntries);
    if (c.fault == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.message().rfind(std::string("archive") + c.fault, 0), 0u)
          << status.message();
    }
  }
}

}  // namespace
}  // namespace packer
