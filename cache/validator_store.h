// Remembers which server version of the agent archive filled the cache:
// the ETag header line of its probe, stored byte for byte in
// `.validatestring` in the cache directory.
#pragma once

#include <string>

namespace cache {

// True when the file's first line equals `validateString` byte for byte.
// An empty validate string is never current.
bool isValidateStringCurrent(const std::string& cacheDirectory,
                             const std::string& validateString);

// Replaces the stored line; an empty directory or string stores nothing.
void storeValidateString(const std::string& cacheDirectory,
                         const std::string& validateString);

}  // namespace cache
