// A MessageSink for tests: keeps what the code under test reports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Records each message; a plain function, as the program's sink type asks.
// Safe to use while another thread waits for a message.
void captureMessage(const std::string& text, bool toStandardError);

// The messages recorded since the last call, oldest first; clears them.
std::vector<std::string> takeCapturedMessages();

// Waits, at most `timeout`, until `text` has been recorded (and not yet
// taken); true when it was.
bool waitForCapturedMessage(const std::string& text, std::chrono::milliseconds timeout);

}  // namespace testsupport
