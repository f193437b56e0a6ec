"""The lines the programs show, as the tests expect them: one place, so
that a changed text is changed once."""

FAILED = "Installation failed."
EXTRACTION_FAILED = "Internal error: Failed to initialize application installer (201)"
UNZIP_NOT_FOUND = ("Error: The unzip tool was not found. Install the unzip package and run "
                   "the installer again.")
DAMAGED_INSTALLER = "Error: The installer file is damaged. Download it again."
