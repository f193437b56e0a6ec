#include "cache/validator_store.h"

#include <sys/stat.h>

#include <fstream>

#include "base/build_constants.h"

namespace cache {
namespace {

std::string validateStringFile(const std::string& cacheDirectory) {
  return cacheDirectory + base::kValidateStringFileName;
}

}  // namespace

bool isValidateStringCurrent(const std::string& cacheDirectory,
                             const std::string& validateString) {
  if (validateString.empty()) return false;
  std::string path = validateStringFile(cacheDirectory);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string stored;
  std::getline(file, stored);
  return stored == validateString;
}

void storeValidateString(const std::string& cacheDirectory,
                         const std::string& validateString) {
  if (cacheDirectory.empty() || validateString.empty()) return;
  std::ofstream file(validateStringFile(cacheDirectory),
                     std::ios::binary | std::ios::trunc);
  if (!file) return;
  file.write(validateString.data(),
             static_cast<std::streamsize>(validateString.size()));
}

}  // namespace cache
