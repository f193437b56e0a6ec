#include "env/payload_extraction.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "env/paths.h"

namespace env {
namespace {

const std::string kContinuationLine = "  (attempting to process anyway)";

std::string ownProgramFile() {
  return "/proc/" + std::to_string(getpid()) + "/exe";
}

bool isProcFileSystem(const std::string& directory) {
  struct statfs fileSystem {};
  return statfs(directory.c_str(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

base::Status checkOwnFileReadable(const std::string& ownFile, const std::string& procDirectory) {
  // A file the user may execute but not read (mode 0711) runs, but its
  // payload cannot be read: unzip would call it damaged.
  base::Fd file(open(ownFile.c_str(), O_RDONLY | O_CLOEXEC));
  int error = file.valid() ? 0 : errno;
  char byte;
  if (error == 0 && pread(file.get(), &byte, 1, 0) < 0) error = errno;
  if (error == 0) return base::Status::success();
  if (error == ENOENT && !isProcFileSystem(procDirectory))
    return base::Status::failure(base::kProcNotMountedMessage);
  const std::string path = executablePath();
  return base::Status::failure(
      base::installerUnreadableMessage(path.empty() ? ownFile : path, error));
}

base::Status judgePayloadExtraction(int rawStatus) {
  if (rawStatus == -1 || !WIFEXITED(rawStatus)) return base::Status::failed();
  if (rawStatus == kProgramNotFoundStatus)
    return base::Status::failure(base::kUnzipNotFoundMessage);
  // 1 is unzip's warning about the executable image before the archive.
  if (WEXITSTATUS(rawStatus) > 1) return base::Status::failure(base::kDamagedInstallerMessage);
  return base::Status::success();
}

base::Status extractPayload(const std::string& destination, const LineHandler& onToolLine) {
  const std::string archive = ownProgramFile();
  base::Status readable = checkOwnFileReadable(archive);
  if (!readable.ok()) return readable;
  int rawStatus;
  {
    ExtraBytesWarningFilter filter(archive, onToolLine);
    rawStatus = runProgram({"unzip", "-qq", archive, "-d", destination},
                           [&filter](const std::string& line) { filter.feed(line); });
  }
  return judgePayloadExtraction(rawStatus);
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
