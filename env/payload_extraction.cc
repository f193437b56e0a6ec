#include "env/payload_extraction.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/escaped_text.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "env/builtin_extraction.h"
#include "env/free_space.h"
#include "env/paths.h"
#include "env/unzip_lines.h"
#include "payload/payload_inspection.h"

namespace env {
namespace {

using base::Status;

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

bool entriesPresent(const std::string& destination, const std::vector<ExpectedEntry>& entries) {
  for (const ExpectedEntry& entry : entries) {
    struct stat status {};
    if (lstat(base::joinPath(destination, entry.name).c_str(), &status) != 0) return false;
    if (entry.name.ends_with('/')) {
      if (!S_ISDIR(status.st_mode)) return false;
    } else if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != entry.size) {
      return false;
    }
  }
  return true;
}

ExtractionVerdict judgeExtraction(int rawStatus, bool allPresent, const std::string& destination,
                                  double neededBytes, const std::function<Status()>& inspect) {
  if (rawStatus == -1 || !WIFEXITED(rawStatus)) return {Status::failed()};
  if (allPresent && WEXITSTATUS(rawStatus) <= 1) return {Status::success()};
  if (!allPresent) {
    // A full disk first: unzip cannot tell it from damage, and what it
    // wrote before it stopped is no sign of either.
    const std::optional<double> freeBytes = freeBytesAt(destination);
    if (WEXITSTATUS(rawStatus) == kUnzipDiskFullExitCode ||
        (freeBytes && *freeBytes < neededBytes))
      return {Status::failure(base::noRoomMessage(
          destination, neededBytes, freeBytes.value_or(0), base::kMoreRoomInTmpdirAdvice))};
  }
  // unzip complained, left something out or is missing: the payload's own
  // records say whether the installer file is damaged. unzip keeps an entry whose
  // CRC-32 fails, so a complete set of files is no proof of intact data.
  Status intact = inspect();
  if (!intact.ok()) return {std::move(intact).summarize(base::kDamagedInstallerMessage)};
  if (allPresent) return {Status::success()};
  return {Status::failure(base::kUnzipLeftPayloadOutMessage), true};
}

Status extractPayload(const std::string& destination, const LineHandler& onToolLine) {
  const std::string archive = ownProgramFile();
  Status readable = checkOwnFileReadable(archive);
  if (!readable.ok()) return readable;
  const std::string shownName = executablePath();
  const std::string what = "installer " + base::escapeControlCharacters(shownName);
  base::Fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return Status::fromErrno("read", what, errno);
  // What must come out, known before unzip runs: whatever it does or
  // says, the run goes on only with all of it.
  payload::PayloadDirectory directory;
  Status status = payload::readPayloadDirectory(self.get(), what, &directory);
  if (!status.ok()) return std::move(status).summarize(base::kDamagedInstallerMessage);
  std::vector<ExpectedEntry> expected;
  double neededBytes = 0;
  for (const payload::InspectedEntry& entry : directory.entries) {
    expected.push_back({base::unpackedEntryName(entry.name), entry.size});
    neededBytes += static_cast<double>(entry.size);
  }

  // Held until the verdict: when the program extracts by itself, what the
  // unzip that failed said is no concern of the user's.
  std::vector<std::string> toolLines;
  int rawStatus;
  {
    ExtraBytesWarningFilter filter(
        archive, unzipLinesFor(archive, shownName, [&toolLines](const std::string& line) {
          toolLines.push_back(line);
        }));
    rawStatus = runProgram({"unzip", "-qq", archive, "-d", destination},
                           [&filter](const std::string& line) { filter.feed(line); });
  }
  ExtractionVerdict verdict = judgeExtraction(
      rawStatus, entriesPresent(destination, expected), destination, neededBytes,
      [&self, &what] {
        payload::PayloadReport report;
        return payload::inspectPayload(self.get(), what, &report);
      });
  if (!verdict.extractItself) {
    for (const std::string& line : toolLines) onToolLine(line);
    return std::move(verdict.status);
  }

  // The payload is intact (or unzip is missing): what unzip could not do,
  // the program does, here and for the agent archive after it.
  extractWithoutUnzipFromNowOn();
  BuiltinExtractionResult extracted = extractWithoutUnzip(self.get(), what, destination);
  if (extracted.noRoom)
    return Status::failure(base::noRoomMessage(destination, neededBytes,
                                               freeBytesAt(destination).value_or(0),
                                               base::kMoreRoomInTmpdirAdvice));
  if (!extracted.status.ok()) return std::move(extracted.status);
  // A payload the reader passed but the extraction read otherwise.
  if (!entriesPresent(destination, expected))
    return Status::failure(base::kDamagedInstallerMessage);
  return Status::success();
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
