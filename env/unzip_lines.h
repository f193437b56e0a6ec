// What unzip writes on its standard error, made fit for the user: the
// archive under the name the user knows instead of the /proc name we hand
// unzip, and without its full-disk question, which nobody can answer (its
// standard input is /dev/null) and which the program answers with a line
// of its own.
#pragma once

#include <string>

#include "env/program_run.h"

namespace env {

// `line` with every `internalName` replaced by `shownName`.
std::string withArchiveName(const std::string& line, const std::string& internalName,
                            const std::string& shownName);

// unzip's "<file>:  write error (disk full?).  Continue? (y/n/^C) ", also
// when the next output follows on the same line (the question has no line
// end).
bool isDiskFullQuestion(const std::string& line);

// Passes each line on to `pass` renamed, the question dropped.
LineHandler unzipLinesFor(const std::string& internalName, const std::string& shownName,
                          LineHandler pass);

// unzip's exit status for a disk that filled up during extraction.
inline constexpr int kUnzipDiskFullExitCode = 50;

}  // namespace env
