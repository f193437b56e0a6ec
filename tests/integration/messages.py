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


def cache_root_untrusted(directory):
    return (f"Error: The install agent cache cannot be kept private under {directory}, where "
            "another user can rename entries. Set HOME to a directory of your own and rerun "
            "the installer.")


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
