// What an installer's payload holds, for the packer that writes it and the
// installer that reads it: the entry names, the agent archive's entry
// script, and which entries count as a shipped install agent. One rule for
// both programs, so that `pack-installer --inspect` says what the installer
// will do.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline const std::string kBundleFileName = "bundle.zip";
inline const std::string kUrlFileName = "installAgentURL.txt";
inline const std::string kPublicKeyFileName = "installAgentPublicKey.txt";
inline const std::string kInstallAgentArchiveName = "InstallAgent.zip";
// At the top of an unpacked install agent.
inline const std::string kInstallScriptName = "install";

// The name unzip writes an entry under, relative to its destination:
// without a leading "/" and without "." and ".." components, which it
// drops.
std::string unpackedEntryName(std::string_view entryName);

// Whether an entry of this name lands in the work directory as an install
// agent archive the installer takes as shipped: `InstallAgent.zip`, or
// `InstallAgent_<anything>.zip`, letter case as written. Applies to entry
// names as stored and to the names unzip leaves.
bool isShippedAgentName(std::string_view entryName);

// Where the vendor's signature of the agent at `agentUrl` lies: the same
// URL with ".minisig" appended to its path, before any query or fragment
// (".../InstallAgent.zip?v=2" -> ".../InstallAgent.zip.minisig?v=2"), so
// that the server's own file name rules apply to it; an empty path is "/"
// ("https://host" -> "https://host/.minisig").
std::string signatureUrl(std::string_view agentUrl);

}  // namespace base
