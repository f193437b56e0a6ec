// Turning arbitrary bytes into words that the POSIX shell reads back
// unchanged, so that no path or argument can add a command of its own.
#pragma once

#include <string>

namespace env {

// One single-quoted word standing for exactly `text`.
std::string quoteForShell(const std::string& text);

// Every argument after the program's name, quoted, each followed by one
// blank; empty when there is none.
std::string quoteArguments(int argc, const char* const* argv);

}  // namespace env
