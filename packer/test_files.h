// Scratch files for the packer's unit tests: a temporary directory removed
// with its contents, and whole-file reads and writes that fail the test
// rather than return errors.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload/crc32.h"
#include "payload/little_endian.h"
#include "tests/support/scoped_environment.h"

namespace packer {

using payload::Bytes;

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "packer-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) != nullptr) path_ = name.data();
    EXPECT_FALSE(path_.empty()) << "mkdtemp " << pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  Bytes bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  return bytes;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

inline Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(engine());
  return bytes;
}

// Text-like data: words from a small vocabulary, compressible about 3:1.
inline Bytes textBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "install ", "bundle ", "agent ", "archive ", "launcher ", "payload ",
      "section ", "header ", "offset ", "stream ", "deflate ", "level ",
      "the ", "of ", "and ", "a ", "to ", "in ", "is ", "for ", "\n"};
  std::mt19937 engine(seed);
  Bytes bytes;
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    const char* word = kWords[engine() % std::size(kWords)];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(size);
  return bytes;
}

// The smallest program pack-installer takes as a stub: an x86-64 ELF64
// header, the mark of this project's installer program (a note carrying
// `version`), the section name table and the section header table.
inline Bytes markedStub(const std::string& version = "9.8.7") {
  Bytes elf(64, 0);
  auto put = [](Bytes& out, size_t at, uint64_t value, int size) {
    if (out.size() < at + static_cast<size_t>(size)) out.resize(at + static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
  };
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put(elf, 16, 3, 2);   // e_type ET_DYN
  put(elf, 18, 62, 2);  // e_machine x86-64
  put(elf, 52, 64, 2);  // e_ehsize
  // The note: sizes and type, "Vexora" and the version, each padded to 4.
  const size_t noteAt = elf.size();
  const std::string owner("Vexora\0\0", 8);
  std::string descriptor = version + '\0';
  const uint32_t descriptorSize = static_cast<uint32_t>(descriptor.size());
  descriptor.resize((descriptor.size() + 3) / 4 * 4, '\0');
  put(elf, noteAt, 7, 4);
  put(elf, noteAt + 4, descriptorSize, 4);
  put(elf, noteAt + 8, 1, 4);
  elf.insert(elf.end(), owner.begin(), owner.end());
  elf.insert(elf.end(), descriptor.begin(), descriptor.end());
  const size_t noteSize = elf.size() - noteAt;
  const size_t namesAt = elf.size();
  // 29 bytes of names, padded to 32.
  const std::string names = std::string("\0.note.vexora.stub\0.shstrtab\0\0\0", 31) + '\0';
  elf.insert(elf.end(), names.begin(), names.end());
  const size_t tableAt = elf.size();
  elf.resize(tableAt + size_t{3} * 64, 0);
  // [1] the note, [2] the name table.
  put(elf, tableAt + 64, 1, 4);
  put(elf, tableAt + 64 + 4, 7, 4);
  put(elf, tableAt + 64 + 24, noteAt, 8);
  put(elf, tableAt + 64 + 32, noteSize, 8);
  put(elf, tableAt + 128, 19, 4);
  put(elf, tableAt + 128 + 4, 3, 4);
  put(elf, tableAt + 128 + 24, namesAt, 8);
  put(elf, tableAt + 128 + 32, 29, 8);
  put(elf, 40, tableAt, 8);  // e_shoff
  put(elf, 58, 64, 2);       // e_shentsize
  put(elf, 60, 3, 2);        // e_shnum
  put(elf, 62, 2, 2);        // e_shstrndx
  return elf;
}

// An entry of a test archive: its data and, for a deflated entry, the raw
// deflate stream written for it (made by hand where a test needs a stream
// of a certain shape).
struct TestZipEntry {
  std::string name;
  Bytes data;
  std::optional<Bytes> deflated;
  uint32_t unixMode = 0100755;  // file type and permissions, as Unix zip records them
};

inline Bytes testZip(const std::vector<TestZipEntry>& entries) {
  Bytes archive;
  Bytes directory;
  auto put16 = [](Bytes& out, uint32_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  auto put32 = [](Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  for (const auto& [name, data, deflated, unixMode] : entries) {
    const uint32_t crc = payload::crc32Update(0, data.data(), data.size());
    const auto size = static_cast<uint32_t>(data.size());
    const Bytes& stored = deflated ? *deflated : data;
    const auto compressedSize = static_cast<uint32_t>(stored.size());
    const uint32_t method = deflated ? 8 : 0;
    const auto offset = static_cast<uint32_t>(archive.size());
    put32(archive, 0x04034b50);
    for (uint32_t field : {20u, 0u, method, 0u, 0x21u}) put16(archive, field);  // version .. date
    put32(archive, crc);
    put32(archive, compressedSize);
    put32(archive, size);
    put16(archive, static_cast<uint32_t>(name.size()));
    put16(archive, 0);
    archive.insert(archive.end(), name.begin(), name.end());
    archive.insert(archive.end(), stored.begin(), stored.end());
    put32(directory, 0x02014b50);
    for (uint32_t field : {0x0314u, 20u, 0u, method, 0u, 0x21u}) put16(directory, field);
    put32(directory, crc);
    put32(directory, compressedSize);
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) put16(directory, 0);  // extra, comment, disk, internal
    put32(directory, unixMode << 16);
    put32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const auto directoryOffset = static_cast<uint32_t>(archive.size());
  archive.insert(archive.end(), directory.begin(), directory.end());
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint32_t>(entries.size()));
  put16(archive, static_cast<uint32_t>(entries.size()));
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);
  return archive;
}

// A ZIP archive of stored entries, so that the archive's bytes are the
// entries' own (compressible or not) but for a few records: a bundle or an
// agent archive the packer accepts.
inline Bytes storedZip(const std::vector<std::pair<std::string, Bytes>>& entries) {
  std::vector<TestZipEntry> stored;
  stored.reserve(entries.size());
  for (const auto& [name, data] : entries) stored.push_back({name, data, std::nullopt});
  return testZip(stored);
}

inline Bytes textBundle(size_t size, uint32_t seed) {
  return storedZip({{"app.txt", textBytes(size, seed)}});
}

inline Bytes randomBundle(size_t size, uint32_t seed) {
  return storedZip({{"app.bin", randomBytes(size, seed)}});
}

inline Bytes agentArchive(size_t size, uint32_t seed) {
  const std::string script = "#!/bin/sh\n";
  return storedZip({{"install", Bytes(script.begin(), script.end())},
                    {"agent.bin", randomBytes(size, seed)}});
}

// TZ for one test, so that local time differs from UTC; the C library
// reads it again on the way in and on the way out.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    environment_.emplace().set("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    environment_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<testsupport::ScopedEnvironment> environment_;
};

}  // namespace packer
