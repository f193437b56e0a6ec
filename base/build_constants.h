// The program's fixed names, shared by every subsystem. Leaf header: it
// includes nothing of the project, so that lower subsystems may use it.
#pragma once

#include <string>

namespace base {

inline const std::string kPathSeparator = "/";
inline const std::string kReleaseTag = "Q7734c";
inline const std::string kPlatformTag = "hostx64";
inline const std::string kProductDirectoryName = ".vexora";
inline const std::string kCacheDirectoryName = "app_installer_cache";
// The tags are part of the path, so builds of other releases or platforms
// never share a cache.
inline const std::string kCacheSubPath =
    kProductDirectoryName + kPathSeparator + kCacheDirectoryName +
    kPathSeparator + kReleaseTag + kPathSeparator + kPlatformTag +
    kPathSeparator;
inline const std::string kInstallAgentArchiveName = "InstallAgent.zip";
inline const std::string kInstallAgentDirectoryName = "installagent";
inline const std::string kValidateStringFileName = ".validatestring";
inline const std::string kETagHeaderPrefix = "ETag: ";

inline const std::string kUrlFileName = "installAgentURL.txt";
inline const std::string kPublicKeyFileName = "installAgentPublicKey.txt";
inline const std::string kBundleFileName = "bundle.zip";
inline const std::string kInstallScriptName = "install";
inline const std::string kCacheLockFileName = ".lock";

}  // namespace base
