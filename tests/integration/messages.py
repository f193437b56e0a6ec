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
