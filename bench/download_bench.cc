// download-bench: the installer's agent download step alone, for measuring
// its throughput against the curl command line. A whole installer run would
// also unpack the archive, which is not the work curl does.
//
// Usage: download-bench URL ARCHIVE
// Prints "<bytes> <seconds>" for the probe and the download; exit status 0
// on success, 1 on a failure (reported on standard error by the installer's
// own messages), 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <string>

#include "download/agent_download.h"
#include "launcher/console_message_sink.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: download-bench URL ARCHIVE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  download::AgentDownload transfer(launcher::consoleMessageSink);
  download::Probe probe;
  download::Received received;
  base::Status status = transfer.start(argv[1], argv[2]);
  if (status.ok()) status = transfer.probe({}, &probe);
  if (status.ok()) status = transfer.fetch(&received);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  for (const std::string& line : status.lines()) launcher::consoleMessageSink(line, true);
  if (!status.ok()) return 1;
  std::printf("%lld %.6f\n", static_cast<long long>(received.bytes), elapsed.count());
  return 0;
}
