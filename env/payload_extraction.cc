#include "env/payload_extraction.h"

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/messages.h"

namespace env {
namespace {

const std::string kContinuationLine = "  (attempting to process anyway)";

std::string ownProgramFile() {
  return "/proc/" + std::to_string(getpid()) + "/exe";
}

}  // namespace

int judgePayloadExtraction(int rawStatus, base::MessageSink sink) {
  if (rawStatus == -1 || !WIFEXITED(rawStatus)) return kPayloadExtractionFailed;
  int exitCode = WEXITSTATUS(rawStatus);
  // 1 is unzip's warning about the executable image before the archive.
  if (exitCode <= 1) return 0;
  sink(rawStatus == kProgramNotFoundStatus ? base::kUnzipNotFoundMessage
                                           : base::kDamagedInstallerMessage,
       true);
  return kPayloadExtractionFailed;
}

int extractPayload(const std::string& destination, base::MessageSink sink) {
  const std::string archive = ownProgramFile();
  int rawStatus;
  {
    ExtraBytesWarningFilter filter(
        archive, [sink](const std::string& line) { sink(line, true); });
    rawStatus = runProgram({"unzip", "-qq", archive, "-d", destination},
                           [&filter](const std::string& line) { filter.feed(line); });
  }
  return judgePayloadExtraction(rawStatus, sink);
}

ExtraBytesWarningFilter::ExtraBytesWarningFilter(std::string archiveName,
                                                 LineHandler pass)
    : archiveName_(std::move(archiveName)), pass_(std::move(pass)) {}

ExtraBytesWarningFilter::~ExtraBytesWarningFilter() { finish(); }

bool ExtraBytesWarningFilter::isWarning(const std::string& line) const {
  const std::string head = "warning [" + archiveName_ + "]:  ";
  const std::string tail = " extra bytes at beginning or within zipfile";
  if (line.size() <= head.size() + tail.size() || !line.starts_with(head) ||
      !line.ends_with(tail))
    return false;
  for (size_t i = head.size(); i < line.size() - tail.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

void ExtraBytesWarningFilter::feed(const std::string& line) {
  if (held_) {
    std::string held = *std::exchange(held_, std::nullopt);
    if (line == kContinuationLine) return;  // the pair: both dropped
    pass_(held);
  }
  if (isWarning(line)) {
    held_ = line;
    return;
  }
  pass_(line);
}

void ExtraBytesWarningFilter::finish() {
  if (held_) pass_(*std::exchange(held_, std::nullopt));
}

}  // namespace env
