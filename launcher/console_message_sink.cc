#include "launcher/console_message_sink.h"

#include <cstdio>

namespace launcher {

void consoleMessageSink(const std::string& text, bool toStandardError) {
  FILE* stream = toStandardError ? stderr : stdout;
  // A stream that cannot be written leaves nowhere to say so; the run goes
  // on and ends with its own status.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
}

}  // namespace launcher
