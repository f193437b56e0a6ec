#include "packer/packing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/payload_layout.h"
#include "packer/buffered_writer.h"
#include "packer/byte_source.h"
#include "payload/elf_image.h"
#include "packer/output_target.h"
#include "payload/payload_inspection.h"
#include "base/file_reading.h"
#include "packer/temp_file.h"
#include "base/owned_handles.h"
#include "packer/zip_writer.h"
#include "signing/public_key.h"

namespace packer {

using payload::readElfImageLength;
using payload::readStubVersion;
using payload::ArchiveCheck;
using payload::checkArchive;
namespace {

constexpr mode_t kProgramMode = 0755;
const std::string kStubName = "bootstrap-installer";
// Where an installed tree keeps the stub, from pack-installer's directory;
// cmake/Install.cmake installs it there.
const std::string kInstalledStubFromProgram =
    "../libexec/bootstrap-installer/bootstrap-installer";

struct InputFile {
  base::Fd fd;
  std::string what;  // e.g. "bundle /path/app.zip"
  struct stat info {};
};

Status openInput(const std::string& role, const std::string& path,
                 InputFile* input) {
  input->what = role + " " + path;
  return openRegularFile(path, input->what, &input->fd, &input->info);
}

struct Inputs {
  InputFile bundle;
  InputFile stub;
  std::optional<InputFile> agent;
  uint64_t stubImageLength = 0;
};

Status openInputs(const PackOptions& options, Inputs* inputs) {
  // An input that is no archive would fail every user of the installer;
  // here it fails once, for the vendor.
  Status status = openInput("bundle", options.bundlePath, &inputs->bundle);
  if (status.ok())
    status = checkArchive(inputs->bundle.fd.get(), inputs->bundle.what, ArchiveCheck::kStructure);
  if (!status.ok()) return status;
  status = openInput("stub", options.stubPath.value_or(defaultStubPath()),
                     &inputs->stub);
  if (status.ok())
    status = readElfImageLength(inputs->stub.fd.get(), inputs->stub.what,
                                &inputs->stubImageLength);
  std::string stubVersion;
  if (status.ok())
    status = readStubVersion(inputs->stub.fd.get(), inputs->stub.what, &stubVersion);
  if (!status.ok() || !options.agentArchivePath) return status;
  inputs->agent.emplace();
  status = openInput("agent archive", *options.agentArchivePath,
                     &*inputs->agent);
  if (status.ok())
    status = checkArchive(inputs->agent->fd.get(), inputs->agent->what, ArchiveCheck::kEntries);
  return status;
}

// Copies the stub's image, not whatever payload follows it.
Status copyImage(const InputFile& stub, uint64_t length, BufferedWriter& out) {
  uint64_t done = 0;
  while (done < length) {
    Status status = out.reserve(BufferedWriter::kDefaultCapacity);
    if (!status.ok()) return status;
    size_t want = static_cast<size_t>(
        std::min<uint64_t>(length - done, out.spareSize()));
    const ssize_t n = base::readFully(stub.fd.get(), out.spare(), want,
                                      static_cast<off_t>(done));
    if (n < 0) return Status::fromErrno("read", stub.what, errno);
    if (static_cast<size_t>(n) < want)
      return Status::failure("cannot read " + stub.what +
                             ": the file shrank while being read");
    out.commit(want);
    done += want;
  }
  return Status::success();
}

// With SOURCE_DATE_EPOCH nothing of the packing machine may show: not the
// time, not who owns the files, and no modification time later than the
// epoch (a fresh checkout's files all look new).
EntryInfo entryFor(const std::string& name, const InputFile& input,
                   const PackOptions& options) {
  int64_t mtime = static_cast<int64_t>(input.info.st_mtime);
  const auto size = static_cast<uint64_t>(input.info.st_size);
  if (options.sourceDateEpoch)
    return EntryInfo{name, std::min(mtime, *options.sourceDateEpoch), 0, 0, size};
  return EntryInfo{name, mtime, static_cast<uint32_t>(input.info.st_uid),
                   static_cast<uint32_t>(input.info.st_gid), size};
}

// The URL and key files have no file behind them: they are made now, by
// this user.
EntryInfo generatedEntry(const std::string& name, const PackOptions& options) {
  if (options.sourceDateEpoch)
    return EntryInfo{name, *options.sourceDateEpoch, 0, 0};
  return EntryInfo{name, static_cast<int64_t>(::time(nullptr)),
                   static_cast<uint32_t>(::getuid()),
                   static_cast<uint32_t>(::getgid())};
}

Status writePayload(const PackOptions& options, Inputs& inputs,
                    BufferedWriter& out, DeflateStats* stats) {
  ZipWriter zip(out, compressionPolicyFor(options));
  if (options.sourceDateEpoch) zip.setDosTimeZone(DosTimeZone::kUtc);
  FileSource bundle(inputs.bundle.fd.get(), inputs.bundle.what);
  Status status = zip.addEntry(
      entryFor(base::kBundleFileName, inputs.bundle, options), bundle);
  if (!status.ok()) return status;

  MemorySource url(options.url);
  status = zip.addEntry(generatedEntry(base::kUrlFileName, options), url);
  if (!status.ok()) return status;

  if (options.agentPublicKey) {
    std::string line = signing::publicKeyLine(*options.agentPublicKey);
    MemorySource key(line);
    status = zip.addEntry(generatedEntry(base::kPublicKeyFileName, options), key);
    if (!status.ok()) return status;
  }

  if (inputs.agent) {
    FileSource agent(inputs.agent->fd.get(), inputs.agent->what);
    status = zip.addEntry(
        entryFor(base::kInstallAgentArchiveName, *inputs.agent, options), agent);
    if (!status.ok()) return status;
  }
  status = zip.finish();
  if (status.ok() && stats != nullptr) *stats = zip.stats();
  return status;
}

Status checkOutput(const PackOptions& options, const Inputs& inputs,
                   std::string* target) {
  std::vector<InputIdentity> identities;
  auto add = [&](const InputFile& input) {
    identities.push_back(
        InputIdentity{input.what, input.info.st_dev, input.info.st_ino});
  };
  add(inputs.bundle);
  add(inputs.stub);
  if (inputs.agent) add(*inputs.agent);
  return resolveOutputTarget(options.outputPath, identities, target);
}

// Streamed as into a file; a failed write shows as the failure of the
// command, and whatever reads the stream keeps what it got.
Status packToStandardOutput(const PackOptions& options, Inputs& inputs,
                            DeflateStats* stats) {
  if (::isatty(STDOUT_FILENO) == 1)
    return Status::failure("will not write the installer (a binary file) to a terminal; "
                           "redirect standard output to a file or a pipe");
  // `>> bundle.zip`: reading a file while appending to it never ends.
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    std::vector<const InputFile*> all = {&inputs.bundle, &inputs.stub};
    if (inputs.agent) all.push_back(&*inputs.agent);
    for (const InputFile* input : all) {
      if (input->info.st_dev == info.st_dev && input->info.st_ino == info.st_ino)
        return Status::failure("cannot write standard output: it is the same file as the " +
                               input->what);
    }
  }
  BufferedWriter out(STDOUT_FILENO, "standard output");
  Status status = copyImage(inputs.stub, inputs.stubImageLength, out);
  if (status.ok()) status = writePayload(options, inputs, out, stats);
  if (status.ok()) status = out.flush();
  return status;
}

}  // namespace

// The kernel's link /proc/self/exe is the program's real path, so a
// pack-installer reached through a symbolic link (say /usr/local/bin to an
// installed tree elsewhere) still finds its own tree's stub.
std::string defaultStubPath() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kStubName;
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return kStubName;
  std::string directory = path.substr(0, slash + 1);
  std::string beside = directory + kStubName;
  std::string installed =
      std::filesystem::path(directory + kInstalledStubFromProgram)
          .lexically_normal()
          .string();
  // Beside it wins: a build tree. When neither exists, the error names the
  // build tree's place, the one a developer expects.
  if (::access(beside.c_str(), F_OK) != 0 &&
      ::access(installed.c_str(), F_OK) == 0)
    return installed;
  return beside;
}

CompressionPolicy compressionPolicyFor(const PackOptions& options) {
  if (options.level) return CompressionPolicy{*options.level, false};
  return CompressionPolicy{};
}

Status packInstaller(const PackOptions& options, DeflateStats* stats) {
  Inputs inputs;
  Status status = openInputs(options, &inputs);
  if (!status.ok()) return status;

  if (options.outputPath == kStandardOutputName) return packToStandardOutput(options, inputs, stats);

  std::string target;
  status = checkOutput(options, inputs, &target);
  if (!status.ok()) return status;
  TempFile temp;
  status = TempFile::createBeside(target, "output " + options.outputPath, &temp);
  if (!status.ok()) return status;
  BufferedWriter out(temp.fd(), "output " + options.outputPath);
  status = copyImage(inputs.stub, inputs.stubImageLength, out);
  if (status.ok()) status = writePayload(options, inputs, out, stats);
  if (status.ok()) status = out.flush();
  if (status.ok()) status = temp.commit(kProgramMode);
  return status;
}

}  // namespace packer
