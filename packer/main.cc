// pack-installer: appends an installer payload to the bootstrap program, or
// (--inspect) checks one that was packed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned_handles.h"
#include "packer/pack_options.h"
#include "packer/packing.h"
#include "payload/payload_inspection.h"
#include "packer/temp_file.h"

#ifndef VX_VERSION
#error "VX_VERSION must be defined by the build: the project's version"
#endif

namespace {

constexpr int kExitDamaged = 1;
constexpr int kExitBadInput = 2;

// With standard error gone there is nobody left to tell; the exit status
// still says it.
void printLine(const std::string& text) {
  (void)std::fprintf(stderr, "pack-installer: %s\n",
                     packer::escapeControlCharacters(text).c_str());
}

int report(const packer::Status& status, int exitStatus) {
  printLine(status.message());
  return exitStatus;
}

int fail(const packer::Status& status) { return report(status, kExitBadInput); }

// What goes to standard output is read by scripts: a short write is a
// failure, not a truncated answer.
int writeOutput(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0)
    return fail(packer::Status::failure("cannot write to standard output"));
  return 0;
}

// Facts go to standard output only when the whole file checked out, so a
// script never acts on half a report.
int inspect(const std::string& path) {
  base::Fd fd;
  packer::Status status = payload::openProgramFile(path, &fd);
  if (!status.ok()) return fail(status);
  payload::PayloadReport contents;
  status = payload::inspectPayload(fd.get(), "installer " + path, &contents);
  if (!status.ok()) return report(status, kExitDamaged);
  return writeOutput(payload::reportText(contents));
}

}  // namespace

int main(int argc, char** argv) {
  // Past the file size limit (ulimit -f) a write fails with EFBIG and the
  // packing removes its temporary file, instead of the signal ending the
  // program with the partial file left behind.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  packer::removeTempFileOnSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  packer::CommandLine commandLine;
  packer::Status status = packer::parseCommandLine(args, &commandLine);
  if (!status.ok()) return fail(status);
  if (commandLine.showHelp) return writeOutput(packer::usageText());
  if (commandLine.showVersion) return writeOutput(packer::versionText(VX_VERSION));
  if (commandLine.inspectPath) return inspect(*commandLine.inspectPath);

  status = packer::parseSourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"),
                                        &commandLine.options.sourceDateEpoch);
  if (!status.ok()) return fail(status);
  for (const std::string& warning : packer::packingWarnings(commandLine.options))
    printLine(warning);
  status = packer::packInstaller(commandLine.options);
  return status.ok() ? 0 : fail(status);
}
