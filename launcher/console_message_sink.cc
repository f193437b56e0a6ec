#include "launcher/console_message_sink.h"

#include <cstdio>

namespace launcher {

void consoleMessageSink(const std::string& text, bool toStandardError) {
  FILE* stream = toStandardError ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace launcher
