#include "env/builtin_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/messages.h"
#include "base/owned_handles.h"
#include "base/payload_layout.h"

namespace env {
namespace {

using base::Status;

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Modification times, permission bits as stored (no umask, as unzip
// restores them), and the three refusals that keep every write inside the
// destination. No owners: unzip restores them only with -X.
constexpr int kWriteOptions = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

Status failure(archive* from, const std::string& archiveName, bool* noRoom) {
  const int error = archive_errno(from);
  if (base::isNoRoomError(error)) *noRoom = true;
  const char* text = archive_error_string(from);
  return Status::failure("Error: Cannot extract " + archiveName + ": " +
                         (text != nullptr ? text : base::errorText(error)) + ".");
}

// Where one extraction stands: what it may still write, and how it ended.
struct Extraction {
  const std::string& archiveName;
  uint64_t byteLimit;
  bool noRoom = false;
  bool overLimit = false;
  uint64_t writtenBytes = 0;
};

Status copyData(archive* reader, archive* writer, Extraction& extraction) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int result = archive_read_data_block(reader, &block, &size, &offset);
    if (result == ARCHIVE_EOF) return Status::success();
    if (result != ARCHIVE_OK) return failure(reader, extraction.archiveName, &extraction.noRoom);
    // A small archive that inflates to far more than it declared stops
    // here, not when the disk is full.
    if (size > extraction.byteLimit - extraction.writtenBytes) {
      extraction.overLimit = true;
      return Status::failed();
    }
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
      return failure(writer, extraction.archiveName, &extraction.noRoom);
    extraction.writtenBytes += size;
  }
}

// Extracts into the current directory: libarchive refuses absolute names,
// so the destination is reached by changing into it.
Status extractHere(int fd, Extraction& extraction) {
  const std::string& archiveName = extraction.archiveName;
  bool* noRoom = &extraction.noRoom;
  Reader reader(archive_read_new());
  Writer writer(archive_write_disk_new());
  if (!reader || !writer) return Status::failure("Error: Out of memory.");
  // The reader that works from the central directory, as unzip does: it
  // sees the modes, links and sizes the directory records, and it skips
  // whatever lies in front of the archive.
  archive_read_support_format_zip_seekable(reader.get());
  archive_write_disk_set_options(writer.get(), kWriteOptions);
  if (archive_read_open_fd(reader.get(), fd, 64 << 10) != ARCHIVE_OK)
    return failure(reader.get(), archiveName, noRoom);
  for (;;) {
    archive_entry* entry = nullptr;
    int result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) return failure(reader.get(), archiveName, noRoom);
    // An entry that names the destination itself ("./", "."): its mode and
    // times are never given to the directory extracted into, which unzip
    // leaves as it is too. A mode of 0777 there would let another user swap
    // the agent's files under it.
    const char* path = archive_entry_pathname(entry);
    if (base::unpackedEntryName(path != nullptr ? path : "").empty()) {
      if (archive_read_data_skip(reader.get()) != ARCHIVE_OK)
        return failure(reader.get(), archiveName, noRoom);
      continue;
    }
    // A device node in an agent would be a door to the hardware behind it,
    // and a FIFO would hang whoever reads it; unzip makes such entries
    // regular files, which no agent needs either. Refused, by name.
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return Status::failure("Error: Cannot extract " + archiveName + ": entry " +
                             base::unpackedEntryName(path != nullptr ? path : "") +
                             " is a device, FIFO or socket, which an agent may not hold.");
    // unzip keeps only the permission bits unless told otherwise (-K).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // unzip -o replaces a file of the same name; libarchive would refuse
    // to unlink a directory that holds files, as unzip does.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return failure(writer.get(), archiveName, noRoom);
    if (archive_entry_size(entry) > 0) {
      Status status = copyData(reader.get(), writer.get(), extraction);
      if (!status.ok()) return status;
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return failure(writer.get(), archiveName, noRoom);
  }
  // Directory times and modes are set here, after their contents.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return failure(writer.get(), archiveName, noRoom);
  return Status::success();
}

}  // namespace

BuiltinExtractionResult extractArchive(int fd, const std::string& archiveName,
                                       const std::string& destination, uint64_t byteLimit) {
  BuiltinExtractionResult result;
  base::Fd previous(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!previous.valid() || chdir(destination.c_str()) != 0) {
    result.status = Status::fromErrno("enter", destination, errno);
    return result;
  }
  // libarchive converts names to the current locale's character set; in
  // the C locale the program runs in, UTF-8 names would be refused. With
  // C.UTF-8 (where the machine has it) they are written byte for byte, as
  // unzip writes them.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const locale_t previousLocale = utf8 != nullptr ? uselocale(utf8) : nullptr;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    result.status = Status::fromErrno("read", archiveName, errno);
  } else {
    Extraction extraction{archiveName, byteLimit};
    result.status = extractHere(fd, extraction);
    result.noRoom = extraction.noRoom;
    result.overLimit = extraction.overLimit;
    result.writtenBytes = extraction.writtenBytes;
  }
  if (utf8 != nullptr) {
    uselocale(previousLocale);
    freelocale(utf8);
  }
  // Back where the program was: later steps name files relative to it.
  if (fchdir(previous.get()) != 0 && result.status.ok())
    result.status = Status::fromErrno("return to", "the working directory", errno);
  return result;
}

}  // namespace env
