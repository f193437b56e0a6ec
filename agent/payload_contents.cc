#include "agent/payload_contents.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file_reading.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"

namespace agent {

std::string readInstallAgentUrl(const std::string& urlFilePath, base::MessageSink sink) {
  struct stat status {};
  if (stat(urlFilePath.c_str(), &status) != 0) return "";
  std::ifstream file(urlFilePath, std::ios::binary);
  if (!file) {
    sink("Failed to open install agent URL file", true);
    return "";
  }
  std::string url;
  std::getline(file, url);
  return url;
}

std::string installAgentUrl(const std::string& payloadUrl) {
  const char* override = getenv("VX_INTERNAL_INSTALL_AGENT_URL");
  return override != nullptr ? override : payloadUrl;
}

base::Status readVendorKey(const std::string& workDirectory,
                           std::optional<signing::PublicKey>* key) {
  const std::string path = base::joinPath(workDirectory, base::kPublicKeyFileName);
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
    key->reset();
    return base::Status::success();
  }
  std::string text;
  base::Status read = base::readFileHead(path, signing::kMaxPublicKeyTextSize, path, &text);
  if (read.ok()) *key = signing::parsePublicKey(text);
  if (!read.ok() || !*key) return base::Status::failure(base::kDamagedInstallerMessage);
  return base::Status::success();
}

std::optional<std::string> shippedAgentArchive(const std::string& workDirectory) {
  const std::string named = base::joinPath(workDirectory, base::kInstallAgentArchiveName);
  struct stat status {};
  if (stat(named.c_str(), &status) == 0) return named;
  base::OwnedDirectory listing(opendir(workDirectory.c_str()));
  if (!listing) return std::nullopt;
  while (const dirent* entry = readdir(listing.get())) {
    if (base::isShippedAgentName(entry->d_name))
      return base::joinPath(workDirectory, entry->d_name);
  }
  return std::nullopt;
}

}  // namespace agent
