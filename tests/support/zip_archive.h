// Small ZIP archives for tests that need a real one (an install agent, a
// payload): stored entries with Unix modes, as unzip reads them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  std::string name;     // a name ending in "/" is a directory
  std::string content;
  mode_t mode = 0644;   // permission bits; the file type follows the name
};

// Writes the archive; throws std::runtime_error when it cannot.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// An install agent archive: an executable `install` script with `script` as
// its text, and the other entries.
void writeAgentZip(const std::filesystem::path& path, const std::string& script,
                   const std::vector<ZipEntry>& others = {});

}  // namespace testsupport
