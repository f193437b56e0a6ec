"""The lines the programs show, as the tests expect them: one place, so
that a changed text is changed once."""

import time

FAILED = "Installation failed."
EXTRACTION_FAILED = "Internal error: Failed to initialize application installer (201)"
DAMAGED_INSTALLER = "Error: The installer file is damaged. Download it again."


def cache_not_private(path):
    return (f"Error: The install agent cache {path} is not private to the current user. "
            "Remove it and rerun the installer.")


def cache_taken(path):
    return (f"Error: The install agent cache {path} belongs to another user. Set HOME to a "
            f"directory of your own, or ask the administrator to remove {path}, and rerun "
            "the installer.")


def temporary_directory_failed(parent, reason):
    return f"Error: Could not create a temporary directory in {parent}: {reason}."


AGENT_INITIALIZATION_FAILED = "Failed to initialize the install agent."
SIGNATURE_NOT_DOWNLOADED = "the signature could not be downloaded"
SIGNATURE_MALFORMED = "the signature file is malformed"
SIGNED_BY_OTHER_KEY = "it is signed by another key"
SIGNATURE_MISMATCH = "the signature does not match"


def not_signed(url, reason):
    return (f"Error: The install agent downloaded from {url} is not signed by the vendor's "
            f"key: {reason}.")


CHECK_SETTINGS = ("Check your internet connectivity, proxy server, firewall, and virus "
                  "scanner settings and rerun the installer.")
SERVER_NOT_REACHED = "Could not reach the download server. " + CHECK_SETTINGS
HEADER_TOO_LONG = "Internal Error: HTTP header data longer than expected"
AGENT_UNZIP_FAILED = "Failed to unzip the install agent"
AGENT_SCRIPT_NOT_FILE = ("Error: The install agent's install script is a symbolic link or no "
                         "regular file; only a file inside the agent is run. Tell the vendor.")
AGENT_NOT_SUCCESSFUL = "Application install was not successful."
CACHE_LOCK_WAIT = "Waiting for another installation to release the install agent cache..."


def download_failed(library_text):
    # The blank line and the ". " after it are the program's, byte for byte.
    return f"Error: Download process failed - {library_text}\n\n. " + CHECK_SETTINGS


def http_error(code):
    return f"Error: Download process failed. Received an HTTP code: {code}. " + CHECK_SETTINGS


def failed_run(*texts):
    """The lines a failed run ends with: each text as the terminal shows it,
    then FAILED."""
    return [line for text in texts for line in text.split("\n")] + [FAILED]


def retry_notice(problem, seconds, attempt, total):
    return (f"Download problem: {problem}. Trying again in {seconds} s "
            f"(attempt {attempt} of {total})...")


def shared_test_directory(directory):
    return (f"Error: Other users can write to {directory}; the program works there only "
            "when it is a directory of your own.")


# Why a download failed: a line before the one that reports it.
AGENT_SUBJECT = "The install agent"
SIGNATURE_SUBJECT = "The install agent's signature"


def not_found(url, subject=AGENT_SUBJECT):
    return (f"Error: {subject} was not found at {url} (HTTP status 404 Not Found): the "
            "download has moved or was removed. Get a current installer, or tell the vendor.")


def http_status(url, code, reason):
    advice = ("The server failed: try again later, or tell the vendor." if code >= 500 else
              "The server refuses the download: get a current installer, or tell the vendor.")
    return f"Error: The download server answered HTTP status {code} {reason} for {url}. {advice}"


def _proxy_named(proxy, variable):
    return f"the proxy {proxy} (from {variable})"


STALL_ADVICE = ("set VX_DOWNLOAD_STALL_TIMEOUT to a longer time in seconds to wait longer")


def name_not_resolved(host):
    return (f"Error: The name of the download server {host} could not be resolved. Check the "
            "host name in the URL, the network connection and the name server settings "
            "(/etc/resolv.conf, /etc/hosts).")


def proxy_not_resolved(proxy, variable):
    return (f"Error: The name of {_proxy_named(proxy, variable)} could not be resolved. "
            f"Correct {variable}, or unset it when no proxy is needed.")


def connection_refused(host):
    return (f"Error: The download server {host} refused the connection: nothing accepts "
            "connections there. Check the URL, or try again later.")


def proxy_refused(proxy, variable):
    return (f"Error: The proxy {proxy} (from {variable}) refused the connection. Check that the "
            f"proxy is running, or correct {variable}.")


def no_answer(host, proxy, seconds):
    through = f" through the proxy {proxy}" if proxy else ""
    return (f"Error: No answer from {host}{through} within {seconds} s. Check the network "
            f"connection and the firewall, or {STALL_ADVICE}.")


def too_slow(host, seconds):
    return (f"Error: The download from {host} stayed below 1 KiB/s for {seconds} s. Try again "
            f"later, or {STALL_ADVICE}.")


def proxy_authentication(proxy, variable, code, reason, credentials_given):
    answer = f" (HTTP status {code} {reason}). "
    if credentials_given:
        return (f"Error: The proxy {proxy} (from {variable}) did not accept the user name and "
                f"password that {variable} gives{answer}Correct them in {variable} and rerun "
                "the installer.")
    return (f"Error: The proxy {proxy} (from {variable}) asks for a user name and password"
            f"{answer}Put them into {variable} as http://user:password@host:port and rerun the "
            "installer.")


def proxy_misread(variable):
    return (f"Error: The proxy URL in {variable} cannot be read as meant: its user name or "
            'password holds an "@", "/", "?" or "#" as it is, which ends it early. Write each '
            'of them percent-encoded ("@" as %40, "/" as %2F, "?" as %3F, "#" as %23), as in '
            "http://user:p%40ss@proxy:3128, and rerun the installer.")


def proxy_unparsable(variable):
    return (f"Error: The proxy URL in {variable} cannot be read: it is no URL (a blank or "
            "control character in it, or a port out of range). Correct "
            f'{variable}, with any "@", "/", "?", "#" or blank in the user name or password '
            "percent-encoded, or unset it, and rerun the installer.")


def proxy_authentication_unsupported(proxy, variable, code, reason):
    return (f"Error: The proxy {proxy} (from {variable}) asks for a kind of authentication "
            f"this installer does not offer (HTTP status {code} {reason}): it offers Basic, "
            "Digest and NTLM, not Negotiate (Kerberos) or others. Ask the proxy's "
            f"administrator to allow one of those, or set {variable} to a proxy that does, "
            "and rerun the installer.")


def no_etag(url):
    return (f"Note: The download server sends no ETag header with {url}, so nothing tells "
            "whether the install agent changed: it is downloaded again on every run. "
            "(Vendors: have the server send ETag headers.)")


def tunnel_refused(proxy, variable, host, code, reason):
    return (f"Error: The proxy {proxy} (from {variable}) refused to connect to {host}: it answered "
            f"CONNECT with HTTP status {code} {reason}. Ask the proxy's administrator to allow "
            f"it, or correct {variable}.")


def untrusted_certificate(host, store, variable="SSL_CERT_FILE"):
    """variable: CURL_CA_BUNDLE when the run had it set (it comes first)."""
    return (f"Error: The certificate of {host} is not trusted by the trust store in use "
            f"({store}). If your organisation has its own CA, set {variable} to its CA "
            "bundle.")


def host_name_mismatch(host):
    return (f"Error: The certificate of {host} is made out for another host name. Check the "
            "host name in the URL, or tell the vendor.")


def handshake_failed(host):
    return (f"Error: The TLS handshake with {host} failed: the server may not speak HTTPS "
            "there, or accepts nothing this program offers. Check the URL, or tell the vendor.")


def byte_count(count):
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    unit = 0
    while count >= 1023.95 and unit < 4:
        count /= 1024.0
        unit += 1
    return f"{count:.0f} {units[unit]}" if unit == 0 else f"{count:.1f} {units[unit]}"


def no_room(directory, needed, free, advice=("Set TMPDIR to a directory with more room and "
                                             "rerun the installer.")):
    sizes = f"{byte_count(free)} free"
    if needed:
        sizes = f"{byte_count(needed)} needed, {sizes}"
    return f"Error: There is not enough free space in {directory} ({sizes}). {advice}"


# Failures on the user's own machine, each with its cause and what to do.

def cache_create_failed(directory, reason):
    return f"Could not create the install agent cache in {directory}: {reason}."


def cache_create_advice(directory, reason):
    return {
        "Permission denied": f"Make {directory} writable for you, or set HOME to a directory "
                             "of your own, and rerun the installer.",
        "Read-only file system": "Set HOME to a directory on a writable file system and "
                                 "rerun the installer.",
        "No space left on device": MORE_ROOM_IN_HOME,
        "Not a directory": f"Remove {directory}, which is not a directory, or set HOME to "
                           "another directory, and rerun the installer.",
    }.get(reason, "Set HOME to a directory of your own and rerun the installer.")


MORE_ROOM_IN_HOME = ("Free some space there, or set HOME to a directory with more room, and "
                     "rerun the installer.")


def no_room_pattern(directory):
    """The full-disk line for directory, as a regular expression: the free
    space is whatever it is."""
    import re
    return (re.escape(f"Error: There is not enough free space in {directory} (") +
            r"[0-9.]+ (B|KiB|MiB|GiB|TiB)" + re.escape(" free). " + MORE_ROOM_IN_HOME))


def home_of_another_user(home):
    return (f"Error: HOME is {home}, a directory of another user, while the installer runs "
            "as root. Run it with sudo -H, or set HOME to root's own home directory, and "
            "rerun the installer.")


# Directories on the way to where the program works that another user
# controls.
def cache_root_untrusted(directory):
    return (f"Error: The install agent cache cannot be kept private under {directory}, where "
            "another user can rename entries. Set HOME to a directory of your own and rerun "
            "the installer.")


def others_can_rename_reason(directory):
    return f"another user can rename entries in {directory}"


def foreign_link_reason(link):
    return f"the symbolic link {link} on the way belongs to another user"


# An agent signed before the one in place, by the same key.
def _utc(seconds):
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))
    except (OverflowError, OSError, ValueError):
        # Past any calendar year the C library can write.
        return f"{seconds} s after 1970"


def older_agent(url, offered, installed):
    offered_text = "no time given" if offered is None else _utc(offered)
    return (f"Error: The install agent offered by {url} was signed before the one already "
            f"installed ({offered_text} < {_utc(installed)}); refusing to go back to an "
            "older agent.")


def installer_unreadable(path, reason):
    advice = (" The installer reads its payload from its own file: make the file readable "
              "for the user who runs it (chmod a+r) and rerun the installer."
              if reason == "Permission denied" else
              " Copy the installer to a local disk, or download it again, and rerun the "
              "installer.")
    return f"Error: Could not read the installer file {path}: {reason}." + advice


PROC_NOT_MOUNTED = ("Error: Could not read the installer file: /proc is not mounted, and the "
                    "installer finds its own file through /proc/self/exe. Mount /proc (mount "
                    "-t proc proc /proc) and rerun the installer.")


def agent_exit_status(code):
    return f"The install agent ended with exit status {code}."


def agent_signal(number, name):
    return f"The install agent was ended by signal {number} ({name})."


def not_zip_archive(url, arrived):
    return (f"Error: What {url} sent is not a ZIP archive but {arrived}. A proxy or a "
            "captive portal (a network's sign-in page) may have answered in place of the "
            "download server; sign in to the network or check the proxy settings, and "
            "rerun the installer.")


def no_room_start(directory):
    """The start of the full-disk line for `directory` (the sizes follow)."""
    return f"Error: There is not enough free space in {directory} ("
TMPDIR_ADVICE = "Set TMPDIR to a directory with more room and rerun the installer."
HOME_ADVICE = ("Free some space there, or set HOME to a directory with more room, and rerun "
               "the installer.")


# Download failures that the URL or the server causes, not the network.
def unusable_url(url, from_variable, subject="The install agent"):
    advice = ("It comes from VX_INTERNAL_INSTALL_AGENT_URL: correct or unset that variable "
              "and rerun the installer." if from_variable
              else "Download a current installer, or tell the vendor of this installer.")
    return (f"Error: {subject} URL {url or '(empty)'} is not an http:// or https:// URL this "
            f"installer can fetch. {advice}")


def redirect_refused(target):
    return (f"Error: The download server redirected the request to {target}, which this "
            "installer does not fetch (it follows redirects to https:// URLs, and to http:// "
            "ones only from http://). Tell the vendor of this installer.")


def endless_redirects(url, redirects):
    return (f"Error: The download server redirects the request without end ({redirects} "
            f"redirects, the last to {url}). Tell the vendor of this installer.")


def _proxy_parts(proxy):
    return ((f" through the proxy {proxy}", ", or check the proxy settings.") if proxy
            else ("", "."))


def closed_without_answer(host, proxy=""):
    through, end = _proxy_parts(proxy)
    return (f"Error: The connection to {host}{through} was closed without an answer to the "
            "request. Rerun the installer later; if it keeps happening, tell the vendor of "
            f"this installer{end}")


def not_http_answer(host, proxy=""):
    through, end = _proxy_parts(proxy)
    return (f"Error: What answered at {host}{through} does not speak HTTP: it is not a web "
            f"server, or not the one meant. Tell the vendor of this installer{end}")


def headers_too_long(host):
    return (f"Error: The server at {host} sent an answer whose header lines are longer than "
            "this installer accepts. Tell the vendor of this installer.")
