// The program's one message sink: plain lines on the console.
#pragma once

#include <string>

namespace launcher {

// Writes the text and one newline to standard error (standard output when
// `toStandardError` is false), then flushes that stream.
void consoleMessageSink(const std::string& text, bool toStandardError);

}  // namespace launcher
