/*
 * Builds shell words by wrapping text in single quotes, between which the shell takes characters
 * literally.
 */
#include "env/shell_quoting.h"

namespace env {

std::string quoteForShell(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    // A quote cannot stand between single quotes: close, add an escaped one, reopen.
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += '\'';
  return word;
}

std::string quoteArguments(int argc, const char* const* argv) {
  std::string words;
  for (int i = 1; i < argc; ++i) {
    words += quoteForShell(argv[i]);
    words += ' ';
  }
  return words;
}

}  // namespace env
