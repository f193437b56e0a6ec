/*
 * Reads a URL from the first line of a file, and starts a conditional download from a given URL
 * unless an environment variable names another.
 */
#include "download/install_agent_url.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "download/conditional_download.h"

namespace download {

std::string readInstallAgentUrl(const std::string& urlFilePath,
                                base::MessageSink sink) {
  struct stat status {};
  // Whatever makes stat fail ends here without a message; only a file that stat finds but that
  // cannot be opened is reported.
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

DownloadResult downloadInstallAgent(const std::string& archivePath, const std::string& url,
                                    const std::string& keyId, cache::AgentCache& cache,
                                    base::MessageSink sink) {
  const char* override = getenv("VX_INTERNAL_INSTALL_AGENT_URL");
  // The test is for null, not for empty text, so a variable set to "" still replaces `url`.
  return downloadIfChanged(override != nullptr ? override : url, archivePath, keyId, cache,
                           sink);
}

}  // namespace download
