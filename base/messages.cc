#include "base/messages.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>

namespace base {
namespace {

const std::string kCheckSettings =
    "Check your internet connectivity, proxy server, firewall, and virus "
    "scanner settings and rerun the installer.";

}  // namespace

std::string byteCount(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1023.96 would print as "1024.0": move to the next unit before that.
  while (bytes >= 1023.95 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes,
                kUnits[unit]);
  return text;
}

std::string errorText(int errorNumber) {
  // Longer than any of glibc's texts, "Unknown error <number>" included.
  char buffer[256];
  // The GNU strerror_r: its result is in `buffer` or a constant text.
  return strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string noRoomMessage(const std::string& directory, double neededBytes, double freeBytes,
                          const std::string& advice) {
  std::string sizes = byteCount(freeBytes) + " free";
  if (neededBytes > 0) sizes = byteCount(neededBytes) + " needed, " + sizes;
  return "Error: There is not enough free space in " + directory + " (" + sizes + "). " +
         advice;
}

std::string cannotCreateArchiveMessage(int errorNumber) {
  return "Internal Error: Failed to create local download cache - " +
         errorText(errorNumber) + ".\n\nPlease rerun the installer.";
}

std::string cannotInitializeInstallerMessage(const std::string& libraryText) {
  return "Error: Failed to initialize the installer - " + libraryText +
         "\n\n. " + kCheckSettings;
}

std::string cannotInitializeDownloadMessage(const std::string& libraryText) {
  return "Internal Error: Failed to initialize the download process - " +
         libraryText;
}

std::string downloadFailedMessage(const std::string& libraryText) {
  return "Error: Download process failed - " + libraryText + "\n\n. " +
         kCheckSettings;
}

std::string serverNotReachedMessage() {
  return "Could not reach the download server. " + kCheckSettings;
}

std::string httpErrorMessage(long responseCode) {
  return "Error: Download process failed. Received an HTTP code: " +
         std::to_string(responseCode) + ". " + kCheckSettings;
}

namespace {

// "2026-12-17 20:43:28 UTC": the same for every user, whatever the zone.
std::string utcTimeText(int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts {};
  char text[64];
  if (gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return std::to_string(seconds) + " s after 1970";
  return text;
}

}  // namespace

std::string olderAgentMessage(const std::string& url, std::optional<int64_t> offered,
                              int64_t installed) {
  return "Error: The install agent offered by " + shownUrl(url) +
         " was signed before the one already installed (" +
         (offered ? utcTimeText(*offered) : std::string("no time given")) + " < " +
         utcTimeText(installed) + "); refusing to go back to an older agent.";
}

}  // namespace base

namespace base {

std::string notFoundMessage(const std::string& subject, const std::string& url) {
  return "Error: " + subject + " was not found at " + shownUrl(url) +
         " (HTTP status 404 Not Found): the download has moved or was removed. Get a "
         "current installer, or tell the vendor.";
}

std::string httpStatusMessage(const std::string& url, long status, const std::string& reason) {
  std::string answer = "HTTP status " + std::to_string(status);
  if (!reason.empty()) answer += " " + reason;
  const char* advice = status >= 500
                           ? "The server failed: try again later, or tell the vendor."
                           : "The server refuses the download: get a current installer, or "
                             "tell the vendor.";
  return "Error: The download server answered " + answer + " for " + shownUrl(url) + ". " + advice;
}

}  // namespace base

namespace base {
namespace {

std::string proxyNamed(const std::string& proxy, const std::string& variable) {
  return "the proxy " + proxy + " (from " + variable + ")";
}

const std::string kStallAdvice =
    "set VX_DOWNLOAD_STALL_TIMEOUT to a longer time in seconds to wait longer";

}  // namespace

std::string nameNotResolvedMessage(const std::string& host) {
  return "Error: The name of the download server " + host +
         " could not be resolved. Check the host name in the URL, the network connection "
         "and the name server settings (/etc/resolv.conf, /etc/hosts).";
}

std::string proxyNotResolvedMessage(const std::string& proxy, const std::string& variable) {
  return "Error: The name of " + proxyNamed(proxy, variable) + " could not be resolved. " +
         "Correct " + variable + ", or unset it when no proxy is needed.";
}

std::string connectionRefusedMessage(const std::string& host) {
  return "Error: The download server " + host +
         " refused the connection: nothing accepts connections there. Check the URL, or "
         "try again later.";
}

std::string proxyRefusedMessage(const std::string& proxy, const std::string& variable) {
  return "Error: The proxy " + proxy + " (from " + variable + ")" +
         " refused the connection. Check that the proxy is running, or correct " + variable +
         ".";
}

std::string notConnectedMessage(const std::string& host, const std::string& reason) {
  return "Error: Could not connect to the download server " + host + ": " + reason +
         ". Check the network connection and the firewall.";
}

std::string proxyNotConnectedMessage(const std::string& proxy, const std::string& variable,
                                     const std::string& reason) {
  return "Error: Could not connect to " + proxyNamed(proxy, variable) + ": " + reason +
         ". Check the network connection, or correct " + variable + ".";
}

std::string noAnswerMessage(const std::string& host, const std::string& proxy, long seconds) {
  const std::string through = proxy.empty() ? "" : " through the proxy " + proxy;
  return "Error: No answer from " + host + through + " within " + std::to_string(seconds) +
         " s. Check the network connection and the firewall, or " + kStallAdvice + ".";
}

std::string tooSlowMessage(const std::string& host, long seconds) {
  return "Error: The download from " + host + " stayed below 1 KiB/s for " +
         std::to_string(seconds) + " s. Try again later, or " + kStallAdvice + ".";
}

std::string proxyAuthenticationMessage(const std::string& proxy, const std::string& variable,
                                       long status, const std::string& reason,
                                       bool credentialsGiven) {
  const std::string answer = " (HTTP status " + std::to_string(status) + " " + reason + "). ";
  if (credentialsGiven)
    return "Error: The proxy " + proxy + " (from " + variable +
           ") did not accept the user name and password that " + variable + " gives" + answer +
           "Correct them in " + variable + " and rerun the installer.";
  return "Error: The proxy " + proxy + " (from " + variable +
         ") asks for a user name and password" + answer + "Put them into " + variable +
         " as http://user:password@host:port and rerun the installer.";
}

std::string proxyAuthenticationUnsupportedMessage(const std::string& proxy,
                                                  const std::string& variable, long status,
                                                  const std::string& reason) {
  return "Error: The proxy " + proxy + " (from " + variable +
         ") asks for a kind of authentication this installer does not offer (HTTP status " +
         std::to_string(status) + " " + reason +
         "): it offers Basic, Digest and NTLM, not Negotiate (Kerberos) or others. Ask the "
         "proxy's administrator to allow one of those, or set " + variable +
         " to a proxy that does, and rerun the installer.";
}

std::string proxyMisreadMessage(const std::string& variable) {
  return "Error: The proxy URL in " + variable +
         " cannot be read as meant: its user name or password holds an \"@\", \"/\", "
         "\"?\" or \"#\" as it is, which ends it early. Write each of them percent-encoded "
         "(\"@\" as %40, \"/\" as %2F, \"?\" as %3F, \"#\" as %23), as in "
         "http://user:p%40ss@proxy:3128, and rerun the installer.";
}

std::string proxyUnparsableMessage(const std::string& variable) {
  return "Error: The proxy URL in " + variable +
         " cannot be read: it is no URL (a blank or control character in it, or a port out "
         "of range). Correct " + variable + ", with any \"@\", \"/\", \"?\", \"#\" or "
         "blank in the user name or password percent-encoded, or unset it, and rerun the "
         "installer.";
}

std::string tunnelRefusedMessage(const std::string& proxy, const std::string& variable,
                                 const std::string& host, long status,
                                 const std::string& reason) {
  std::string answer = "HTTP status " + std::to_string(status);
  if (!reason.empty()) answer += " " + reason;
  return "Error: The proxy " + proxy + " (from " + variable + ") refused to connect to " + host +
         ": it answered CONNECT with " + answer +
         ". Ask the proxy's administrator to allow it, or correct " + variable + ".";
}

std::string untrustedCertificateMessage(const std::string& host, const std::string& store,
                                        const std::string& bundleVariable) {
  return "Error: The certificate of " + host + " is not trusted by the trust store in use (" +
         store + "). If your organisation has its own CA, set " + bundleVariable +
         " to its CA bundle.";
}

std::string certificateExpiredMessage(const std::string& host) {
  return "Error: The certificate of " + host +
         " has expired or is not valid yet. Check this machine's date and time, or tell the "
         "vendor.";
}

std::string hostNameMismatchMessage(const std::string& host) {
  return "Error: The certificate of " + host +
         " is made out for another host name. Check the host name in the URL, or tell the "
         "vendor.";
}

std::string handshakeFailedMessage(const std::string& host) {
  return "Error: The TLS handshake with " + host +
         " failed: the server may not speak HTTPS there, or accepts nothing this program "
         "offers. Check the URL, or tell the vendor.";
}

std::string unreadableTrustStoreMessage(const std::string& store,
                                        const std::string& bundleVariable) {
  return "Error: The trust store in use (" + store + ") could not be read. Set " +
         bundleVariable + " to a readable CA bundle.";
}

std::string cacheCreateFailedMessage(const std::string& directory, int errorNumber) {
  return "Could not create the install agent cache in " + directory + ": " +
         errorText(errorNumber) + ".";
}

std::string cacheCreateAdvice(const std::string& directory, int errorNumber) {
  switch (errorNumber) {
    case EACCES:
    case EPERM:
      return "Make " + directory +
             " writable for you, or set HOME to a directory of your own, and rerun the "
             "installer.";
    case EROFS:
      return "Set HOME to a directory on a writable file system and rerun the installer.";
    case ENOSPC:
    case EDQUOT:
      return kMoreRoomInHomeAdvice;
    case ENOTDIR:
      return "Remove " + directory +
             ", which is not a directory, or set HOME to another directory, and rerun the "
             "installer.";
    default:
      return "Set HOME to a directory of your own and rerun the installer.";
  }
}

std::string installerUnreadableMessage(const std::string& path, int errorNumber) {
  const std::string advice =
      errorNumber == EACCES || errorNumber == EPERM
          ? " The installer reads its payload from its own file: make the file readable for "
            "the user who runs it (chmod a+r) and rerun the installer."
          : " Copy the installer to a local disk, or download it again, and rerun the "
            "installer.";
  return "Error: Could not read the installer file " + path + ": " + errorText(errorNumber) +
         "." + advice;
}

std::string agentEndMessage(int rawStatus) {
  if (rawStatus == -1) return "Failed to start the install agent";
  if (WIFSIGNALED(rawStatus)) {
    const int number = WTERMSIG(rawStatus);
    const char* name = sigabbrev_np(number);
    return "The install agent was ended by signal " + std::to_string(number) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string()) + ".";
  }
  const int code = WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : rawStatus;
  return "The install agent ended with exit status " + std::to_string(code) + ".";
}

}  // namespace base
