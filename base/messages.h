// The texts the program shows the user, in one place so that the code that
// sends them and the tests that expect them cannot drift apart. Every URL
// in them is shown as shownUrl shows it: without credentials.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/shown_url.h"

namespace base {

// The C library's text for an errno value, as strerror words it, but
// written into a buffer of the call's own instead of one that every thread
// shares.
std::string errorText(int errorNumber);

// Whether an errno value says the file system (or the user's quota) is
// full.
inline bool isNoRoomError(int errorNumber) {
  return errorNumber == ENOSPC || errorNumber == EDQUOT;
}

// "0 B", "1023 B", "1.5 KiB", "10.0 MiB", ... up to TiB: sizes as people
// read them.
std::string byteCount(double bytes);

// A file system too full for what the run must write in `directory`;
// `neededBytes` is 0 when the size is not known beforehand. `advice` says
// where else the user can let the program work.
std::string noRoomMessage(const std::string& directory, double neededBytes, double freeBytes,
                          const std::string& advice);
inline constexpr const char* kMoreRoomInTmpdirAdvice =
    "Set TMPDIR to a directory with more room and rerun the installer.";
inline constexpr const char* kMoreRoomInHomeAdvice =
    "Free some space there, or set HOME to a directory with more room, and rerun the "
    "installer.";

// The download's failures.
std::string cannotCreateArchiveMessage(int errorNumber);
std::string cannotInitializeInstallerMessage(const std::string& libraryText);
std::string cannotInitializeDownloadMessage(const std::string& libraryText);
std::string downloadFailedMessage(const std::string& libraryText);
std::string serverNotReachedMessage();
std::string httpErrorMessage(long responseCode);
inline std::string retryNoticeMessage(const std::string& problem, long seconds, int attempt,
                                      int total) {
  return "Download problem: " + problem + ". Trying again in " + std::to_string(seconds) +
         " s (attempt " + std::to_string(attempt) + " of " + std::to_string(total) + ")...";
}
inline constexpr const char* kHeaderTooLongMessage =
    "Internal Error: HTTP header data longer than expected";
// On a terminal, after a download whose answer carried no ETag: why the
// next run downloads the whole agent again.
inline std::string noETagMessage(const std::string& url) {
  return "Note: The download server sends no ETag header with " + shownUrl(url) +
         ", so nothing tells whether the install agent changed: it is downloaded again on "
         "every run. (Vendors: have the server send ETag headers.)";
}

inline std::string temporaryDirectoryFailedMessage(const std::string& parent,
                                                   const std::string& reason) {
  return "Error: Could not create a temporary directory in " + parent + ": " + reason + ".";
}

inline std::string sharedTestDirectoryMessage(const std::string& directory) {
  return "Error: Other users can write to " + directory +
         "; the program works there only when it is a directory of your own.";
}

inline std::string cacheRootUntrustedMessage(const std::string& directory) {
  return "Error: The install agent cache cannot be kept private under " + directory +
         ", where another user can rename entries. Set HOME to a directory of your own "
         "and rerun the installer.";
}

inline std::string extractionFailedMessage(int code) {
  return "Internal error: Failed to initialize application installer (" +
         std::to_string(code) + ")";
}

inline constexpr const char* kDamagedInstallerMessage =
    "Error: The installer file is damaged. Download it again.";

inline constexpr const char* kCacheLockWaitMessage =
    "Waiting for another installation to release the install agent cache...";

inline std::string cacheNotPrivateMessage(const std::string& path) {
  return "Error: The install agent cache " + path +
         " is not private to the current user. Remove it and rerun the "
         "installer.";
}

// Another user's entry in a shared directory: the user cannot remove it.
inline std::string cacheTakenMessage(const std::string& path) {
  return "Error: The install agent cache " + path +
         " belongs to another user. Set HOME to a directory of your own, or "
         "ask the administrator to remove " + path + ", and rerun the installer.";
}

inline std::string cacheUnusableMessage(const std::string& path, const std::string& reason) {
  return "Error: The install agent cache " + path + " cannot be used: " + reason + ".";
}

inline std::string notSignedMessage(const std::string& url, const std::string& reason) {
  return "Error: The install agent downloaded from " + shownUrl(url) +
         " is not signed by the vendor's key: " + reason + ".";
}

inline constexpr const char* kAgentWithoutScriptMessage =
    "Error: The install agent archive has no install script at its top.";
// A link could lead anywhere, to a file the signature never covered.
inline constexpr const char* kAgentScriptNotFileMessage =
    "Error: The install agent's install script is a symbolic link or no regular file; only "
    "a file inside the agent is run. Tell the vendor.";
// After unpacking, the directory the agent runs from lets others in.
inline std::string agentDirectoryNotPrivateMessage(const std::string& path) {
  return "Error: The directory " + path +
         " the install agent was unpacked into is writable by other users; the agent is not "
         "run from it. Tell the vendor.";
}
inline std::string agentDirectoryUnusableMessage(const std::string& path,
                                                 const std::string& reason) {
  return "Error: The directory " + path +
         " the install agent was unpacked into cannot be used: " + reason + ".";
}
inline std::string tooManyAgentEntriesMessage(const std::string& name, uint64_t entries,
                                              uint64_t limit) {
  return "Error: The install agent archive " + name + " holds " + std::to_string(entries) +
         " entries, more than the " + std::to_string(limit) +
         " an agent may have; nothing of it is unpacked. Tell the vendor.";
}
inline std::string moreThanDeclaredMessage(const std::string& name, uint64_t declared) {
  return "Error: The install agent archive " + name +
         " unpacks to more than the " + std::to_string(declared) +
         " bytes its directory declares; it is damaged or made to fill the disk. Tell the "
         "vendor.";
}
inline std::string unreadableAgentArchiveMessage(const std::string& name,
                                                 const std::string& reason) {
  return "Error: The install agent archive " + name + " cannot be read: " + reason + ".";
}
inline constexpr const char* kUnzipAgentFailedMessage = "Failed to unzip the install agent";
inline constexpr const char* kInitializeAgentFailedMessage =
    "Failed to initialize the install agent.";

// A newly downloaded agent signed before the one in place, by the same
// key; `offered` is nothing when its signature gives no time.
std::string olderAgentMessage(const std::string& url, std::optional<int64_t> offered,
                              int64_t installed);
// A record of signing times that cannot be read: going on would forget
// how new an agent was already accepted.
inline std::string unreadableSigningTimesMessage(const std::string& path) {
  return "Error: The install agent cache's record " + path +
         " of when its agents were signed cannot be read; no agent is accepted without it. "
         "Remove it and rerun the installer, if you trust the agents you have run.";
}

// Why a directory on the way to where the program works is not trusted.
inline std::string othersCanRenameReason(const std::string& directory) {
  return "another user can rename entries in " + directory;
}
inline std::string foreignLinkReason(const std::string& link) {
  return "the symbolic link " + link + " on the way belongs to another user";
}

}  // namespace base

namespace base {

// Why a download failed, in a line before the one that reports it: the
// real cause, what it concerns (URL, host, proxy, directory) and what the
// user can do. `subject` names what was downloaded ("The install agent").
std::string notFoundMessage(const std::string& subject, const std::string& url);
std::string httpStatusMessage(const std::string& url, long status, const std::string& reason);

}  // namespace base

namespace base {

// Why a transfer failed: the host (with its port when not the scheme's
// default) or the proxy (without credentials, with the variable that named
// it), and what to do.
std::string nameNotResolvedMessage(const std::string& host);
std::string proxyNotResolvedMessage(const std::string& proxy, const std::string& variable);
std::string connectionRefusedMessage(const std::string& host);
std::string proxyRefusedMessage(const std::string& proxy, const std::string& variable);
std::string notConnectedMessage(const std::string& host, const std::string& reason);
std::string proxyNotConnectedMessage(const std::string& proxy, const std::string& variable,
                                     const std::string& reason);
// `proxy` empty: the connection was direct.
std::string noAnswerMessage(const std::string& host, const std::string& proxy, long seconds);
std::string tooSlowMessage(const std::string& host, long seconds);
// The proxy answered `status` (407, or 401 to a tunnel): it wants a user
// name and password, or did not accept those the variable gives.
std::string proxyAuthenticationMessage(const std::string& proxy, const std::string& variable,
                                       long status, const std::string& reason,
                                       bool credentialsGiven);
// The proxy asked for authentication only in ways this program does not
// offer (Negotiate, which needs Kerberos).
std::string proxyAuthenticationUnsupportedMessage(const std::string& proxy,
                                                  const std::string& variable, long status,
                                                  const std::string& reason);
// The proxy variable cannot be read as the user meant it (see
// download::ProxySetting::misread); its value, a password in it, is not
// shown.
std::string proxyMisreadMessage(const std::string& variable);
// The proxy variable is no URL (a blank in it, a port out of range).
std::string proxyUnparsableMessage(const std::string& variable);
std::string tunnelRefusedMessage(const std::string& proxy, const std::string& variable,
                                 const std::string& host, long status, const std::string& reason);
// `store` says which trust store was in use ("the file /etc/ssl/cert.pem");
// `bundleVariable` is the variable that would give another (CURL_CA_BUNDLE
// when it is set, since it comes first; else SSL_CERT_FILE).
std::string untrustedCertificateMessage(const std::string& host, const std::string& store,
                                        const std::string& bundleVariable);
std::string certificateExpiredMessage(const std::string& host);
std::string hostNameMismatchMessage(const std::string& host);
std::string handshakeFailedMessage(const std::string& host);
std::string unreadableTrustStoreMessage(const std::string& store,
                                        const std::string& bundleVariable);

// A cache level that cannot be made or opened for a reason of the system,
// not of another user: the directory where it failed, and what the user can
// change about that reason (`errorNumber`).
std::string cacheCreateFailedMessage(const std::string& directory, int errorNumber);
std::string cacheCreateAdvice(const std::string& directory, int errorNumber);

// Root with the HOME of the user who ran sudo: the cache would be root's
// in that user's directory.
inline std::string homeOfAnotherUserMessage(const std::string& home) {
  return "Error: HOME is " + home +
         ", a directory of another user, while the installer runs as root. Run it with "
         "sudo -H, or set HOME to root's own home directory, and rerun the installer.";
}

// The installer's own file, which it reads its payload from.
std::string installerUnreadableMessage(const std::string& path, int errorNumber);
inline constexpr const char* kProcNotMountedMessage =
    "Error: Could not read the installer file: /proc is not mounted, and the installer finds "
    "its own file through /proc/self/exe. Mount /proc (mount -t proc proc /proc) and rerun "
    "the installer.";

// How the install agent ended, from its raw wait status (-1: it could not
// be started at all), in the line before kAgentNotSuccessfulMessage.
std::string agentEndMessage(int rawStatus);
inline constexpr const char* kAgentNotSuccessfulMessage =
    "Application install was not successful.";

// A downloaded agent archive is checked to be one before it is unpacked.
// `arrived`: "an HTML page", "an empty file", or a few escaped bytes.
inline std::string notZipArchiveMessage(const std::string& url, const std::string& arrived) {
  return "Error: What " + shownUrl(url) + " sent is not a ZIP archive but " + arrived +
         ". A proxy or a captive portal (a network's sign-in page) may have answered in "
         "place of the download server; sign in to the network or check the proxy "
         "settings, and rerun the installer.";
}

// Download failures that the URL or the server causes, not the network.
// `subject` names what was downloaded ("The install agent"); `fromVariable`:
// the URL came from VX_INTERNAL_INSTALL_AGENT_URL.
inline std::string unusableUrlMessage(const std::string& subject, const std::string& url,
                                      bool fromVariable) {
  return "Error: " + subject + " URL " + (url.empty() ? std::string("(empty)") : shownUrl(url)) +
         " is not an http:// or https:// URL this installer can fetch. " +
         (fromVariable ? "It comes from VX_INTERNAL_INSTALL_AGENT_URL: correct or unset that "
                         "variable and rerun the installer."
                       : "Download a current installer, or tell the vendor of this "
                         "installer.");
}
inline std::string redirectRefusedMessage(const std::string& target) {
  return "Error: The download server redirected the request to " + shownUrl(target) +
         ", which this installer does not fetch (it follows redirects to https:// URLs, and "
         "to http:// ones only from http://). Tell the vendor of this installer.";
}
inline std::string endlessRedirectsMessage(const std::string& url, long redirects) {
  return "Error: The download server redirects the request without end (" +
         std::to_string(redirects) + " redirects, the last to " + shownUrl(url) +
         "). Tell the vendor of this installer.";
}
// `proxy`: the proxy the request went through; empty when direct.
inline std::string closedWithoutAnswerMessage(const std::string& host, const std::string& proxy) {
  return "Error: The connection to " + host +
         (proxy.empty() ? std::string() : " through the proxy " + proxy) +
         " was closed without an answer to the request. Rerun the installer later; if it "
         "keeps happening, tell the vendor of this installer" +
         (proxy.empty() ? "." : ", or check the proxy settings.");
}
inline std::string notHttpAnswerMessage(const std::string& host, const std::string& proxy) {
  return "Error: What answered at " + host +
         (proxy.empty() ? std::string() : " through the proxy " + proxy) +
         " does not speak HTTP: it is not a web server, or not the one meant. Tell the "
         "vendor of this installer" +
         (proxy.empty() ? "." : ", or check the proxy settings.");
}
inline std::string headersTooLongMessage(const std::string& host) {
  return "Error: The server at " + host +
         " sent an answer whose header lines are longer than this installer accepts. Tell "
         "the vendor of this installer.";
}

}  // namespace base
