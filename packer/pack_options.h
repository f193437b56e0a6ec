// The command line of pack-installer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packer/status.h"

namespace packer {

struct PackOptions {
  std::string bundlePath;
  std::string url;
  std::string outputPath;
  // Unset: bootstrap-installer beside the running pack-installer.
  std::optional<std::string> stubPath;
  std::optional<std::string> agentArchivePath;
  // Unset: level 6 where the data compresses, stored where it does not.
  std::optional<int> level;
};

struct CommandLine {
  bool showHelp = false;
  PackOptions options;
};

// `args` excludes the program name.
Status parseCommandLine(const std::vector<std::string>& args,
                        CommandLine* commandLine);

// The launcher reads the URL file as one line, so the URL can hold no line
// end, and an empty URL can lead nowhere.
Status checkUrl(std::string_view url);

const char* usageText();

}  // namespace packer
