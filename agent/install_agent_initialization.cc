/*
 * Finds the agent to run and hands back the path of its entry script, or an empty string when
 * there is none to run. An archive found in the work directory wins and is unpacked right there,
 * without reading the key or opening the cache. Otherwise the key is read first, because its id
 * goes into the download call, and the cache is opened before that call. A fresh download has to
 * pass the signature check, when there is a key, before the cache is asked to install it; an agent
 * that needed no download goes straight to the final path lookup.
 */
#include "agent/install_agent_initialization.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "agent/install_agent_unpacking.h"
#include "base/build_constants.h"
#include "base/messages.h"
#include "base/owned_handles.h"
#include "download/detached_signature.h"
#include "download/install_agent_url.h"
#include "env/interruption.h"
#include "env/paths.h"
#include "signing/file_verification.h"
#include "signing/public_key.h"

namespace agent {
namespace {

using base::kPathSeparator;

const std::string kUnpackTool = "unzip";
const std::string kShippedArchivePrefix = "InstallAgent_";
const std::string kShippedArchiveSuffix = ".zip";

// The shortest name that passes is `InstallAgent_.zip`, 13 + 4 = 17 characters; `InstallAgent.zip`
// fails for want of the underscore.
bool isShippedArchiveName(const std::string& name) {
  return name.size() >= kShippedArchivePrefix.size() + kShippedArchiveSuffix.size() &&
         name.starts_with(kShippedArchivePrefix) &&
         name.ends_with(kShippedArchiveSuffix);
}

std::string fromShippedArchive(const std::string& archive,
                               const std::string& workDirectory,
                               base::MessageSink sink) {
  if (unzipInstallAgent(archive, workDirectory, kUnpackTool, sink))
    return installAgentScriptPath(workDirectory);
  sink(base::kInitializeAgentFailedMessage, true);
  return "";
}

// The vendor's key, when the payload carries one. A key file that holds no
// key is a damaged installer: checking against nothing is no check.
enum class KeyFile { kAbsent, kPresent, kDamaged };

KeyFile readVendorKey(const std::string& workDirectory, signing::PublicKey* key) {
  const std::string path = workDirectory + kPathSeparator + base::kPublicKeyFileName;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Only a path that does not exist counts as absent. A key file that is there but cannot be
    // opened is reported as damaged, so that a permission problem does not turn the signature
    // check off.
    struct stat status {};
    return stat(path.c_str(), &status) != 0 && errno == ENOENT ? KeyFile::kAbsent
                                                                : KeyFile::kDamaged;
  }
  // Room for one byte over the limit: a longer file then reaches the parser as too long, instead
  // of being cut to a text of permitted length.
  std::string text(signing::kMaxPublicKeyTextSize + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early; gcount() gives the bytes that did arrive,
  // and the padding after them is dropped.
  text.resize(static_cast<size_t>(file.gcount()));
  std::optional<signing::PublicKey> parsed = signing::parsePublicKey(text);
  if (!parsed) return KeyFile::kDamaged;
  *key = *parsed;
  return KeyFile::kPresent;
}

// The archive's signature, fetched from beside it, must be the vendor's;
// false after the refusal has been reported.
bool checkSignature(const std::string& archive, const std::string& url,
                    const signing::PublicKey& key, base::MessageSink sink) {
  using Outcome = download::SignatureDownload::Outcome;
  const download::SignatureDownload signature = download::downloadSignature(url + ".minisig", sink);
  std::string reason;
  switch (signature.outcome) {
    // An interruption is no verdict on the archive, so nothing is reported or removed here;
    // fromCache asks env::interrupted() before adding its own message.
    case Outcome::kInterrupted:
      return false;
    case Outcome::kUnavailable:
      reason = signing::kNotDownloadedReason;
      break;
    case Outcome::kTooLarge:
      reason = signing::kMalformedReason;
      break;
    case Outcome::kDownloaded: {
      const signing::Verdict verdict = signing::verifyFile(archive, signature.text, key);
      if (verdict == signing::Verdict::kValid) return true;
      reason = signing::reasonText(verdict);
      break;
    }
  }
  // Nothing of an archive that is not the vendor's is kept; should it stay,
  // the work directory goes with it at the end of the run.
  (void)std::remove(archive.c_str());
  sink(base::notSignedMessage(url, reason), true);
  return false;
}

std::string fromCache(const std::string& workDirectory, const std::string& url,
                      base::MessageSink sink, cache::AgentCache& cache) {
  signing::PublicKey key;
  const KeyFile keyFile = readVendorKey(workDirectory, &key);
  if (keyFile == KeyFile::kDamaged) {
    sink(base::kDamagedInstallerMessage, true);
    sink(base::kInitializeAgentFailedMessage, true);
    return "";
  }
  // When this is false, `key` was not filled in, so its id and the signature check are both
  // reached only behind this flag.
  const bool signedAgents = keyFile == KeyFile::kPresent;
  // Checked before anything is probed: a cache another user can write to
  // would run their agent.
  if (!cache.open(sink)) return "";
  const std::string archive =
      workDirectory + kPathSeparator + base::kInstallAgentArchiveName;
  const download::DownloadResult result = download::downloadInstallAgent(
      archive, url, signedAgents ? signing::keyIdText(key.id) : "", cache, sink);
  using Outcome = download::DownloadResult::Outcome;
  if (result.outcome == Outcome::kFailed) return "";
  // Any outcome other than these two skips the check and the installation, and uses the agent the
  // cache already has.
  if (result.outcome == Outcome::kDownloaded) {
    // The address the download reports, not the one asked for, decides where the signature is
    // fetched and what a refusal names.
    if (signedAgents && !checkSignature(archive, result.url, key, sink)) {
      if (!env::interrupted()) sink(base::kInitializeAgentFailedMessage, true);
      return "";
    }
    // The cache chooses the destination and this only fills it. It captures locals by reference,
    // so it must not be kept beyond this call.
    const auto unpack = [&](const std::string& destination) {
      return unzipInstallAgent(archive, destination, kUnpackTool, sink);
    };
    if (!cache.install(unpack, result.record, sink)) {
      if (!env::interrupted()) sink(base::kInitializeAgentFailedMessage, true);
      return "";
    }
  }
  return cache.agentScriptPath(sink);
}

}  // namespace

// Both `/tmp/w` and `/tmp/w/` give `/tmp/w/install`; an empty directory gives the relative path
// `install`.
std::string installAgentScriptPath(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += kPathSeparator;
  return path + base::kInstallScriptName;
}

std::string shippedAgentArchive(const std::string& workDirectory) {
  std::string candidate = env::agentArchivePath(workDirectory);
  struct stat status {};
  if (stat(candidate.c_str(), &status) == 0) return candidate;

  std::string directory = env::directoryPart(candidate);
  // The handle closes the listing on every return. A directory that cannot be opened counts as
  // holding no archive, which sends the caller on to the cache.
  base::OwnedDirectory listing(opendir(directory.c_str()));
  if (!listing) return "";
  // The order of readdir is unspecified, so with several matching archives the one chosen is not
  // fixed.
  while (const dirent* entry = readdir(listing.get())) {
    if (isShippedArchiveName(entry->d_name))
      return directory + kPathSeparator + entry->d_name;
  }
  return "";
}

std::string initializeInstallAgent(const std::string& workDirectory,
                                   const std::string& url, base::MessageSink sink,
                                   cache::AgentCache& cache) {
  std::string shipped = shippedAgentArchive(workDirectory);
  if (!shipped.empty()) return fromShippedArchive(shipped, workDirectory, sink);
  return fromCache(workDirectory, url, sink, cache);
}

}  // namespace agent
