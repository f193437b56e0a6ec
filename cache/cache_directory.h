// Where the per-user cache lies, and whether it holds an unpacked agent.
#pragma once

#include <string>

namespace cache {

// $HOME (or "/tmp" when HOME is unset or empty), "/" unless it already
// ends in one, then ".vexora/app_installer_cache/<release>/<platform>/".
std::string cacheDirectory();

// The cached agent directory, without a trailing "/".
std::string cachedInstallAgentDirectoryPath();

// The cached agent directory followed by "/" when its entry script
// `install` exists; empty otherwise.
std::string cachedInstallAgentDir();

}  // namespace cache
