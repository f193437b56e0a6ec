// The command line of pack-installer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packer/status.h"
#include "signing/public_key.h"

namespace packer {

struct PackOptions {
  std::string bundlePath;
  std::string url;
  std::string outputPath;
  // Unset: bootstrap-installer beside the running pack-installer.
  std::optional<std::string> stubPath;
  std::optional<std::string> agentArchivePath;
  // Set: the payload carries the key the installer checks the agent with.
  std::optional<signing::PublicKey> agentPublicKey;
  // Unset: level 6 where the data compresses, stored where it does not.
  std::optional<int> level;
  // SOURCE_DATE_EPOCH. Set: the output depends on the inputs' bytes and the
  // options only (time stamps clamped to it, owners 0, DOS times in UTC).
  std::optional<int64_t> sourceDateEpoch;
};

struct CommandLine {
  bool showHelp = false;
  bool showVersion = false;
  // Set: --inspect, which takes no other option; `options` stays empty.
  std::optional<std::string> inspectPath;
  PackOptions options;
};

// `args` excludes the program name.
Status parseCommandLine(const std::vector<std::string>& args,
                        CommandLine* commandLine);

// The agent URL must be an absolute http:// or https:// URL with a host,
// on one line (the installer reads the URL file's first line): the
// installer fetches nothing else, and a URL it would refuse is better
// refused here, before an installer ships.
Status checkUrl(std::string_view url);

// "http" or "https" (lower case), empty for any other or no scheme.
std::string urlScheme(std::string_view url);
// The host part of an absolute URL ("[...]" for IPv6), empty when none.
std::string urlHost(std::string_view url);

// Lines for the vendor that do not stop the packing.
std::vector<std::string> packingWarnings(const PackOptions& options);

// The value of SOURCE_DATE_EPOCH (null: unset): a whole number of seconds
// since the epoch, 0 or more, digits only.
Status parseSourceDateEpoch(const char* value, std::optional<int64_t>* epoch);

const char* usageText();

// The --version text, e.g. "pack-installer 1.1.0 (installers for release
// Q7734c, platform hostx64)", then the User-Agent the installers send, for
// a vendor who sets up the download server or its firewall; `version` is
// the build's.
std::string versionText(std::string_view version);

}  // namespace packer
