// pack-installer: appends an installer payload to the bootstrap program.
#include <cstdio>
#include <string>
#include <vector>

#include "packer/pack_options.h"
#include "packer/packing.h"

namespace {

constexpr int kExitBadInput = 2;

int fail(const packer::Status& status) {
  std::string line = packer::escapeControlCharacters(status.message());
  std::fprintf(stderr, "pack-installer: %s\n", line.c_str());
  return kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  packer::CommandLine commandLine;
  packer::Status status = packer::parseCommandLine(args, &commandLine);
  if (!status.ok()) return fail(status);
  if (commandLine.showHelp) {
    std::fputs(packer::usageText(), stdout);
    return 0;
  }
  for (const std::string& warning : packer::packingWarnings(commandLine.options))
    std::fprintf(stderr, "pack-installer: %s\n",
                 packer::escapeControlCharacters(warning).c_str());
  status = packer::packInstaller(commandLine.options);
  return status.ok() ? 0 : fail(status);
}
