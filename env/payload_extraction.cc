#include "env/payload_extraction.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/escaped_text.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/path_text.h"
#include "base/payload_layout.h"
#include "env/free_space.h"
#include "env/paths.h"
#include "payload/payload_inspection.h"

namespace env {
namespace {

using base::Status;

std::string ownProgramFile() {
  return "/proc/" + std::to_string(getpid()) + "/exe";
}

bool isProcFileSystem(const std::string& directory) {
  struct statfs fileSystem {};
  return statfs(directory.c_str(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}


// Writes each entry as a file of the destination, under the name unzip
// would give it. Every file it made goes again unless the whole payload
// came out.
class PayloadFiles : public payload::EntryWriter {
 public:
  PayloadFiles(int directory, std::string destination)
      : directory_(directory), destination_(std::move(destination)) {}
  ~PayloadFiles() override {
    if (!complete_)
      for (const std::string& name : written_) unlinkat(directory_, name.c_str(), 0);
  }
  PayloadFiles(const PayloadFiles&) = delete;
  PayloadFiles& operator=(const PayloadFiles&) = delete;

  Status begin(const payload::InspectedEntry& entry) override {
    name_ = base::unpackedEntryName(entry.name);
    // Our packer writes only file names; one with a directory part is no
    // installer's, whatever made it.
    if (name_.empty() || name_.find('/') != std::string::npos)
      return Status::failure("entry " + base::escapeControlCharacters(entry.name) +
                             ": an installer's payload holds plain file names only");
    entry_ = entry;
    // unzip -o replaces what an earlier run left (in test mode, the
    // program's own directory is the work directory).
    unlinkat(directory_, name_.c_str(), 0);
    file_ = base::Fd(openat(directory_, name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.valid()) return failed("create");
    written_.push_back(name_);
    return Status::success();
  }

  Status write(const unsigned char* data, size_t size) override {
    while (size > 0) {
      const ssize_t count = ::write(file_.get(), data, size);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return failed("write");
      data += count;
      size -= static_cast<size_t>(count);
    }
    return Status::success();
  }

  Status finish() override {
    // Permission bits as recorded, whatever the umask, as unzip restores
    // them; setuid, setgid and sticky bits never.
    const struct timespec times[2] = {{entry_.mtime, 0}, {entry_.mtime, 0}};
    if (fchmod(file_.get(), entry_.mode & 0777) != 0 || futimens(file_.get(), times) != 0)
      return failed("set the attributes of");
    if (file_.close() != 0) return failed("write");
    return Status::success();
  }

  void markComplete() { complete_ = true; }
  // Why it failed, when it was on this side: no room, or another error of
  // the destination's; else the installer file is at fault.
  bool noRoom() const { return noRoom_; }
  bool failedHere() const { return failedHere_; }

 private:
  Status failed(const char* action) {
    const int error = errno;
    failedHere_ = true;
    noRoom_ = base::isNoRoomError(error);
    return Status::fromErrno(action, base::joinPath(destination_, name_), error);
  }

  int directory_;
  std::string destination_;
  payload::InspectedEntry entry_;
  std::string name_;
  base::Fd file_;
  std::vector<std::string> written_;
  bool complete_ = false;
  bool noRoom_ = false;
  bool failedHere_ = false;
};

Status noRoomFor(const std::string& destination, double neededBytes) {
  return Status::failure(base::noRoomMessage(destination, neededBytes,
                                             freeBytesAt(destination).value_or(0),
                                             base::kMoreRoomInTmpdirAdvice));
}

}  // namespace

base::Status checkOwnFileReadable(const std::string& ownFile, const std::string& procDirectory) {
  // A file the user may execute but not read (mode 0711) runs, but its
  // payload cannot be read.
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

Status extractPayload(const std::string& destination) {
  const std::string own = ownProgramFile();
  Status status = checkOwnFileReadable(own);
  if (!status.ok()) return status;
  const std::string what = "installer " + base::escapeControlCharacters(executablePath());
  base::Fd self(open(own.c_str(), O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return Status::fromErrno("read", what, errno);

  // What must come out is known before anything is written: a file system
  // without room for it is named with the figures of now, not of after.
  payload::PayloadDirectory directory;
  status = payload::readPayloadDirectory(self.get(), what, &directory);
  if (!status.ok()) return std::move(status).summarize(base::kDamagedInstallerMessage);
  double neededBytes = 0;
  for (const payload::InspectedEntry& entry : directory.entries)
    neededBytes += static_cast<double>(entry.size);
  if (const std::optional<double> freeBytes = freeBytesAt(destination);
      freeBytes && *freeBytes < neededBytes)
    return noRoomFor(destination, neededBytes);

  base::Fd target(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.valid()) return Status::fromErrno("open", destination, errno);
  bool noRoom = false;
  bool failedHere = false;
  {
    PayloadFiles files(target.get(), destination);
    payload::PayloadReport report;
    status = payload::readPayload(self.get(), what, files, &report);
    noRoom = files.noRoom();
    failedHere = files.failedHere();
    if (status.ok()) files.markComplete();
  }
  // Measured once the partial files are gone, as the user will find it.
  if (noRoom) return noRoomFor(destination, neededBytes);
  if (!status.ok() && !failedHere)
    return std::move(status).summarize(base::kDamagedInstallerMessage);
  return status;
}

}  // namespace env
