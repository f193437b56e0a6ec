// download-bench: the installer's agent download step alone, for measuring
// its throughput against the curl command line. A whole installer run would
// also unpack the archive, which is not the work curl does.
//
// Usage: download-bench URL ARCHIVE
// The caller points HOME at a fresh directory, so that the cache holds no
// agent and the archive is always fetched. Prints "<bytes> <seconds>" for the
// download call alone; exit status 0 on success, 1 on a failure (reported on
// standard error by the installer's own messages), 2 on bad usage.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cache/agent_cache.h"
#include "download/conditional_download.h"
#include "launcher/console_message_sink.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: download-bench URL ARCHIVE\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string archive = argv[2];

  // The same preparation the installer makes before it downloads.
  cache::AgentCache cache;
  if (!cache.open(launcher::consoleMessageSink)) return 1;

  const auto start = std::chrono::steady_clock::now();
  const bool ok = download::downloadIfChanged(url, archive, "", cache,
                                              launcher::consoleMessageSink)
                      .outcome == download::DownloadResult::Outcome::kDownloaded;
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  if (!ok) return 1;

  struct stat status {};
  if (stat(archive.c_str(), &status) != 0) {
    std::perror(archive.c_str());
    return 1;
  }
  std::printf("%lld %.6f\n", static_cast<long long>(status.st_size),
              elapsed.count());
  return 0;
}
