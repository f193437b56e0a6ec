#include "tests/support/message_capture.h"

namespace testsupport {
namespace {

std::vector<std::string>& captured() {
  static std::vector<std::string> messages;
  return messages;
}

}  // namespace

void captureMessage(const std::string& text, bool toStandardError) {
  captured().push_back(toStandardError ? text : "[stdout] " + text);
}

std::vector<std::string> takeCapturedMessages() {
  std::vector<std::string> messages;
  messages.swap(captured());
  return messages;
}

}  // namespace testsupport
