// A MessageSink for tests: keeps what the code under test reports.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Records each message; a plain function, as the program's sink type asks.
void captureMessage(const std::string& text, bool toStandardError);

// The messages recorded since the last call, oldest first; clears them.
std::vector<std::string> takeCapturedMessages();

}  // namespace testsupport
