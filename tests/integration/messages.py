"""The lines the programs show, as the tests expect them: one place, so
that a changed text is changed once."""

import time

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
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def older_agent(url, offered, installed):
    offered_text = "no time given" if offered is None else _utc(offered)
    return (f"Error: The install agent offered by {url} was signed before the one already "
            f"installed ({offered_text} < {_utc(installed)}); refusing to go back to an "
            "older agent.")
