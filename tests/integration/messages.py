"""The lines the programs show, as the tests expect them: one place, so
that a changed text is changed once."""

FAILED = "Installation failed."
EXTRACTION_FAILED = "Internal error: Failed to initialize application installer (201)"
UNZIP_NOT_FOUND = ("Error: The unzip tool was not found. Install the unzip package and run "
                   "the installer again.")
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


# The payload's own directory decides whether unzip extracted it, and a
# downloaded agent archive is checked to be one before unzip sees it.
UNZIP_LEFT_PAYLOAD_OUT = (
    "Error: The unzip tool on this system did not extract the installer's files, although "
    "the installer file is intact. Install Info-ZIP unzip (the unzip package) and run the "
    "installer again.")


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
