/*
 * Checks how the length of an ELF image is found when other bytes may follow it, and how the
 * version is read from a marked stub. Inputs are the running test binary, a marked stub, and a
 * 328-byte image built by hand that the rejection cases damage in one way each. All of them pass
 * through a file in a temporary directory, because the functions under test take a descriptor. The
 * mark is looked at only after the length check has succeeded.
 */
#include "payload/elf_image.h"
#include "packer/status.h"

#include <fcntl.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "payload/little_endian.h"
#include "packer/test_files.h"
#include "base/owned_handles.h"

namespace packer {

using payload::Bytes;
using payload::readElfImageLength;
using payload::readStubVersion;
namespace {

// Writes the low byte first, as the ELF files here are little-endian: 183 becomes b7 00. Nothing
// checks bounds, so both bytes must lie inside the buffer.
void set16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<unsigned char>(value);
  bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

void set64(Bytes& bytes, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i)
    bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A small but well-formed executable: header, one PT_LOAD segment over the
// first 136 bytes, 16 bytes of section data, then the section header table
// (null section, PROGBITS over the data, NOBITS like .bss) ending at 328.
constexpr uint64_t kCraftedImageLength = 136 + 3 * 64;

// The file header fills bytes 0 to 63, the program header 64 to 119, the data 120 to 135, and the
// three section headers 136 to 327. Fields left unset stay zero, which is what makes section 0 the
// null section.
Bytes craftedElf() {
  Bytes elf(kCraftedImageLength, 0);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  set16(elf, 16, 2);     // e_type ET_EXEC
  set16(elf, 18, 62);    // e_machine x86-64
  set64(elf, 32, 64);    // e_phoff
  set64(elf, 40, 136);   // e_shoff
  set16(elf, 52, 64);    // e_ehsize
  set16(elf, 54, 56);    // e_phentsize
  set16(elf, 56, 1);     // e_phnum
  set16(elf, 58, 64);    // e_shentsize
  set16(elf, 60, 3);     // e_shnum
  elf[64] = 1;           // p_type PT_LOAD
  set64(elf, 64 + 8, 0);     // p_offset
  set64(elf, 64 + 32, 136);  // p_filesz
  size_t progbits = 136 + 64;
  elf[progbits + 4] = 1;                // sh_type PROGBITS
  set64(elf, progbits + 24, 120);       // sh_offset
  set64(elf, progbits + 32, 16);        // sh_size
  // Offset 4096 and size 1 MiB lie far beyond the 328 bytes of the file. A reader that counted
  // them as file content would reject this image or report too great a length.
  size_t nobits = 136 + 128;
  elf[nobits + 4] = 8;                  // sh_type NOBITS
  set64(elf, nobits + 24, 4096);        // occupies no file bytes
  set64(elf, nobits + 32, 1 << 20);
  return elf;
}

class ElfImageTest : public ::testing::Test {
 protected:
  Status imageLength(const Bytes& bytes, uint64_t* length) {
    std::string path = dir_.file("stub");
    writeFile(path, bytes);
    base::Fd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid());
    return readElfImageLength(fd.get(), "stub " + path, length);
  }

  TempDir dir_;
};

TEST_F(ElfImageTest, RealProgramIsAllImage) {
  // Linkers put the section header table last, so a program as built has
  // nothing after its image.
  Bytes self = readFile("/proc/self/exe");
  uint64_t length = 0;
  Status status = imageLength(self, &length);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(length, self.size());
}

TEST_F(ElfImageTest, PayloadAfterTheImageIsLeftOut) {
  Bytes self = readFile("/proc/self/exe");
  Bytes packed = self;
  // The expected length stays that of the original program, so an answer taken from the file size
  // would be 12345 too high.
  Bytes payload = randomBytes(12345, 7);
  packed.insert(packed.end(), payload.begin(), payload.end());
  uint64_t length = 0;
  Status status = imageLength(packed, &length);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(length, self.size());
}

TEST_F(ElfImageTest, AcceptsExecutablesAndPositionIndependentOnes) {
  // Type 2 is ET_EXEC; type 3 is ET_DYN, which position-independent executables use.
  for (uint16_t type : {uint16_t{2}, uint16_t{3}}) {
    Bytes elf = craftedElf();
    set16(elf, 16, type);
    elf.resize(elf.size() + 100, 0xaa);  // a payload
    uint64_t length = 0;
    Status status = imageLength(elf, &length);
    ASSERT_TRUE(status.ok()) << "type " << type << ": " << status.message();
    EXPECT_EQ(length, kCraftedImageLength);
  }
}

// The damage function gets the whole buffer because some cases resize or replace it. The reason is
// only a part of the expected message.
struct BadStub {
  const char* name;
  std::function<void(Bytes&)> damage;
  const char* reason;
};

TEST_F(ElfImageTest, RejectsWhatIsNotAnX8664Executable) {
  // Two cases aim at 64-bit overflow. A table offset of 2^64 - 17 plus 3 * 64 wraps to 175, and a
  // section offset of 120 plus a size of 2^64 - 1 wraps to 119; both sums would pass for positions
  // inside the 328 bytes. The segment case is the tightest, ending one byte past the image.
  const BadStub cases[] = {
      {"empty file", [](Bytes& e) { e.clear(); }, "too short"},
      {"shorter than a header", [](Bytes& e) { e.resize(40); }, "too short"},
      {"script", [](Bytes& e) { e.assign(100, '#'); }, "no ELF magic"},
      {"bad magic", [](Bytes& e) { e[1] = 'X'; }, "no ELF magic"},
      {"32-bit", [](Bytes& e) { e[4] = 1; }, "not 64-bit"},
      {"big-endian", [](Bytes& e) { e[5] = 2; }, "not little-endian"},
      {"aarch64", [](Bytes& e) { set16(e, 18, 183); }, "not x86-64"},
      {"i386", [](Bytes& e) { set16(e, 18, 3); }, "not x86-64"},
      {"object file", [](Bytes& e) { set16(e, 16, 1); }, "ELF type 1"},
      {"core dump", [](Bytes& e) { set16(e, 16, 4); }, "ELF type 4"},
      {"no section table", [](Bytes& e) { set64(e, 40, 0); },
       "no section header table"},
      {"zero sections", [](Bytes& e) { set16(e, 60, 0); },
       "no section header table"},
      {"odd section entry size", [](Bytes& e) { set16(e, 58, 40); },
       "section header entry size 40"},
      {"truncated section table", [](Bytes& e) { e.resize(300); },
       "truncated"},
      {"section table offset wraps around",
       [](Bytes& e) { set64(e, 40, ~uint64_t{0} - 16); }, "truncated"},
      {"odd program header size", [](Bytes& e) { set16(e, 54, 32); },
       "program header table entry size 32"},
      {"segment past the image",
       [](Bytes& e) { set64(e, 64 + 32, kCraftedImageLength + 1); },
       "segment 0 lies past the image end"},
      {"section past the image",
       [](Bytes& e) { set64(e, 136 + 64 + 32, ~uint64_t{0}); },
       "section 1 lies past the image end"},
  };
  for (const BadStub& bad : cases) {
    // Starts from a fresh image each time, so that defects do not add up and the reason found
    // belongs to this case.
    Bytes elf = craftedElf();
    bad.damage(elf);
    uint64_t length = 0;
    Status status = imageLength(elf, &length);
    ASSERT_FALSE(status.ok()) << bad.name;
    EXPECT_NE(status.message().find("stub " + dir_.file("stub") +
                                    " is not an x86-64 ELF64 executable: "),
              std::string::npos)
        << bad.name << ": " << status.message();
    EXPECT_NE(status.message().find(bad.reason), std::string::npos)
        << bad.name << ": " << status.message();
  }
}

// Only this project's installer program is packed; anything else is
// refused with what it is instead.
TEST_F(ElfImageTest, TheStubMustCarryTheInstallerProgramsMark) {
  // A failed length check is returned as it is, and the version is then never read.
  const auto stubVersion = [&](const Bytes& bytes, std::string* version) {
    const std::string path = dir_.file("stub");
    writeFile(path, bytes);
    base::Fd fd(::open(path.c_str(), O_RDONLY));
    EXPECT_TRUE(fd.valid());
    uint64_t length = 0;
    Status status = readElfImageLength(fd.get(), "stub " + path, &length);
    return status.ok() ? readStubVersion(fd.get(), "stub " + path, version) : status;
  };
  std::string version;
  Status status = stubVersion(markedStub("1.2.3"), &version);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(version, "1.2.3");

  Bytes damaged = markedStub();
  // An ELF note begins with three 4-byte words, name size, descriptor size and type, so the type
  // of a note at offset 64 is at 72.
  damaged[64 + 8] = 2;  // the note's type
  const std::string prefix =
      "stub " + dir_.file("stub") + " is not the bootstrap-installer program of this project: ";
  EXPECT_EQ(stubVersion(damaged, &version).message(),
            prefix + "its .note.vexora.stub mark is damaged; it is another x86-64 "
                     "position-independent program, statically linked");
  // The crafted image is of type ET_EXEC and has no interpreter segment, hence neither
  // "position-independent" nor "dynamically linked" in the message.
  EXPECT_EQ(stubVersion(craftedElf(), &version).message(),
            prefix + "it carries no .note.vexora.stub mark; it is another x86-64 program, "
                     "statically linked");
  // The test program itself: dynamically linked, without the mark.
  status = stubVersion(readFile("/proc/self/exe"), &version);
  // rfind with position 0 matches only at the start, so the rest of the interpreter's path, which
  // depends on the system, stays open. The wording requires the test program to be built
  // position-independent and dynamically linked.
  EXPECT_EQ(status.message().rfind(prefix + "it carries no .note.vexora.stub mark; it is "
                                            "another x86-64 position-independent program, "
                                            "dynamically linked (interpreter /",
                                   0),
            0u)
      << status.message();
}

}  // namespace
}  // namespace packer
