// Where the per-user agent cache lies and what its entries are called.
//
//   <root>/.vexora/app_installer_cache/<release>/<platform>/   the cache directory
//       installagent/              the unpacked agent, entry script `install`
//       .validatestring            ETag line of the archive the agent came from
//       .agentkeyid                key id of the signature that vouched for it
//       .agentsource               the URL it was downloaded from
//       .agentsignedat             when that signature was made (seconds)
//       .agentprobe                "GET" when the agent's server refuses HEAD
//       .agentkeytimes             per vendor key, the latest signing time
//                                  accepted (cache/signing_times.h); kept
//                                  when the agent is replaced
//       .lock                      coordinates simultaneous runs
//       .downloadlock-<hash>       one run at a time downloads the agent of a URL
//       .installagent-new-*        an agent being unpacked (removed when stale)
//       .installagent-old-*        an agent being replaced (removed when stale)
//
// <root> is HOME, else the user's home directory from the password file,
// else /tmp.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/build_constants.h"

namespace cache {

inline const std::string kProductDirectoryName = ".vexora";
inline const std::string kCacheDirectoryName = "app_installer_cache";
// The cache directory below its root; release and platform are part of it.
inline const std::string kCacheSubPath = kProductDirectoryName + "/" + kCacheDirectoryName +
                                         "/" + base::kReleaseTag + "/" +
                                         base::kPlatformTag + "/";
inline const std::string kInstallAgentDirectoryName = "installagent";
inline const std::string kValidateStringFileName = ".validatestring";
inline const std::string kCacheLockFileName = ".lock";
inline const std::string kDownloadLockPrefix = ".downloadlock-";
inline const std::string kKeyIdFileName = ".agentkeyid";
inline const std::string kSourceFileName = ".agentsource";
inline const std::string kSignedAtFileName = ".agentsignedat";
inline const std::string kProbeMethodFileName = ".agentprobe";
inline const std::string kSigningTimesFileName = ".agentkeytimes";
inline const std::string kStagingPrefix = ".installagent-new-";
inline const std::string kRetiredPrefix = ".installagent-old-";
// A record file is written under this suffix and renamed into place.
inline const std::string kUnfinishedSuffix = ".new";

// HOME when it is an absolute path; else the home directory /etc/passwd
// gives the effective user, when it is an existing directory named by an
// absolute path; else "/tmp".
std::string cacheRoot();

// The home directory of `uid` in a password file, read directly: a static
// program cannot load the machine's name service modules. Empty when there
// is no such entry or the file cannot be read.
std::string homeFromPasswordFile(uid_t uid, const std::string& passwordFile = "/etc/passwd");

// The cache root, "/" unless it already ends in one, then
// ".vexora/app_installer_cache/<release>/<platform>/".
std::string cacheDirectory();

// The download lock of the agent at `source`: the prefix and 16 hex digits
// of a hash of the URL. Runs for other agents (another vendor's, on
// another server) never wait for this one's download; two URLs that share
// a hash only wait for each other within the bound.
std::string downloadLockFileName(const std::string& source);

// The cache's own levels below the root, top down.
const std::vector<std::string>& cacheLevelNames();

// The files that record the agent in place; the validate string, which
// makes it count as current, first.
const std::vector<std::string>& recordFileNames();

// Every record file: those of the agent in place, then those that outlive
// it.
const std::vector<std::string>& allRecordFileNames();

}  // namespace cache
