// The name of the program's own file and of its directory.
#pragma once

#include <string>

namespace env {

// The running program's file, read in full whatever its length; empty
// when it cannot be determined.
std::string executablePath();

// The directory part of executablePath(), without the separator; cut at
// the last "/" or "\". Empty for a program directly under "/".
std::string executableDirectory();
std::string directoryPart(const std::string& path);

}  // namespace env
