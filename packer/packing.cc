#include "packer/packing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>

#include "base/build_constants.h"
#include "packer/buffered_writer.h"
#include "packer/byte_source.h"
#include "packer/elf_image.h"
#include "packer/temp_file.h"
#include "base/owned_handles.h"
#include "packer/zip_writer.h"
#include "signing/public_key.h"

namespace packer {
namespace {

constexpr mode_t kProgramMode = 0755;

struct InputFile {
  base::Fd fd;
  std::string what;  // e.g. "bundle /path/app.zip"
  struct stat info {};
};

Status openInput(const std::string& role, const std::string& path,
                 InputFile* input) {
  input->what = role + " " + path;
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for
  // the regular files accepted below.
  input->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!input->fd.valid()) return Status::fromErrno("read", input->what, errno);
  if (::fstat(input->fd.get(), &input->info) != 0)
    return Status::fromErrno("read", input->what, errno);
  if (S_ISDIR(input->info.st_mode))
    return Status::fromErrno("read", input->what, EISDIR);
  if (!S_ISREG(input->info.st_mode))
    return Status::failure("cannot read " + input->what +
                           ": not a regular file");
  return Status::success();
}

// Refuse before writing anything rather than after gigabytes.
Status checkEntrySize(const InputFile& input) {
  uint64_t size = static_cast<uint64_t>(input.info.st_size);
  if (size <= ZipWriter::kMaxField) return Status::success();
  return Status::failure(input.what + " is " + std::to_string(size) +
                         " bytes; entries of 4 GiB - 1 or more need "
                         "ZIP64 (not supported)");
}

struct Inputs {
  InputFile bundle;
  InputFile stub;
  std::optional<InputFile> agent;
  uint64_t stubImageLength = 0;
};

Status openInputs(const PackOptions& options, Inputs* inputs) {
  Status status = openInput("bundle", options.bundlePath, &inputs->bundle);
  if (status.ok()) status = checkEntrySize(inputs->bundle);
  if (!status.ok()) return status;
  status = openInput("stub", options.stubPath.value_or(defaultStubPath()),
                     &inputs->stub);
  if (status.ok())
    status = readElfImageLength(inputs->stub.fd.get(), inputs->stub.what,
                                &inputs->stubImageLength);
  if (!status.ok() || !options.agentArchivePath) return status;
  inputs->agent.emplace();
  status = openInput("agent archive", *options.agentArchivePath,
                     &*inputs->agent);
  return status.ok() ? checkEntrySize(*inputs->agent) : status;
}

// Copies the stub's image, not whatever payload follows it.
Status copyImage(const InputFile& stub, uint64_t length, BufferedWriter& out) {
  uint64_t done = 0;
  while (done < length) {
    Status status = out.reserve(BufferedWriter::kDefaultCapacity);
    if (!status.ok()) return status;
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(length - done, out.spareSize()));
    ssize_t n = ::pread(stub.fd.get(), out.spare(), want,
                        static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("read", stub.what, errno);
    if (n == 0)
      return Status::failure("cannot read " + stub.what +
                             ": the file shrank while being read");
    out.commit(static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return Status::success();
}

EntryInfo entryFor(const std::string& name, const InputFile& input) {
  return EntryInfo{name, static_cast<int64_t>(input.info.st_mtime),
                   static_cast<uint32_t>(input.info.st_uid),
                   static_cast<uint32_t>(input.info.st_gid)};
}

Status writePayload(const PackOptions& options, Inputs& inputs,
                    BufferedWriter& out, DeflateStats* stats) {
  ZipWriter zip(out, compressionPolicyFor(options));
  FileSource bundle(inputs.bundle.fd.get(), inputs.bundle.what);
  Status status = zip.addEntry(
      entryFor(base::kBundleFileName, inputs.bundle), bundle);
  if (!status.ok()) return status;

  // The URL file has no file behind it: it is made now, by this user.
  MemorySource url(options.url);
  EntryInfo urlEntry{base::kUrlFileName, static_cast<int64_t>(::time(nullptr)),
                     static_cast<uint32_t>(::getuid()),
                     static_cast<uint32_t>(::getgid())};
  status = zip.addEntry(urlEntry, url);
  if (!status.ok()) return status;

  if (options.agentPublicKey) {
    std::string line = signing::publicKeyLine(*options.agentPublicKey);
    MemorySource key(line);
    EntryInfo keyEntry = urlEntry;
    keyEntry.name = base::kPublicKeyFileName;
    status = zip.addEntry(keyEntry, key);
    if (!status.ok()) return status;
  }

  if (inputs.agent) {
    FileSource agent(inputs.agent->fd.get(), inputs.agent->what);
    status = zip.addEntry(
        entryFor(base::kInstallAgentArchiveName, *inputs.agent), agent);
    if (!status.ok()) return status;
  }
  status = zip.finish();
  if (status.ok() && stats != nullptr) *stats = zip.stats();
  return status;
}

}  // namespace

std::string defaultStubPath() {
  const std::string kStubName = "bootstrap-installer";
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kStubName;
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? kStubName
                                    : path.substr(0, slash + 1) + kStubName;
}

CompressionPolicy compressionPolicyFor(const PackOptions& options) {
  if (options.level) return CompressionPolicy{*options.level, false};
  return CompressionPolicy{};
}

Status packInstaller(const PackOptions& options, DeflateStats* stats) {
  Inputs inputs;
  Status status = openInputs(options, &inputs);
  if (!status.ok()) return status;

  TempFile temp;
  status = TempFile::createBeside(options.outputPath,
                                  "output " + options.outputPath, &temp);
  if (!status.ok()) return status;
  BufferedWriter out(temp.fd(), "output " + options.outputPath);
  status = copyImage(inputs.stub, inputs.stubImageLength, out);
  if (status.ok()) status = writePayload(options, inputs, out, stats);
  if (status.ok()) status = out.flush();
  if (status.ok()) status = temp.commit(kProgramMode);
  return status;
}

}  // namespace packer
