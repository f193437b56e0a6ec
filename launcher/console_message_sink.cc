#include "launcher/console_message_sink.h"

#include <cstdio>

#include "base/escaped_text.h"

namespace launcher {

void consoleMessageSink(const std::string& text, bool toStandardError) {
  FILE* stream = toStandardError ? stderr : stdout;
  // Every line the program writes passes here, with whatever a server, an
  // archive or a variable put into it: shown, never obeyed, by the
  // terminal. The agent writes to the terminal itself, untouched.
  const std::string shown = base::escapeControlCharactersKeepingLines(text);
  // A stream that cannot be written leaves nowhere to say so; the run goes
  // on and ends with its own status.
  (void)std::fwrite(shown.data(), 1, shown.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

}  // namespace launcher
