/*
 * Collects messages in one list shared by the whole process, guarded by a mutex. Recording appends
 * and wakes the waiters, taking empties the list, and waiting only looks, so a message waited for
 * can still be taken afterwards.
 */
#include "tests/support/message_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace testsupport {
namespace {

struct Captured {
  std::mutex mutex;
  std::condition_variable recorded;
  std::vector<std::string> messages;
};

Captured& captured() {
  static Captured instance;
  return instance;
}

}  // namespace

void captureMessage(const std::string& text, bool toStandardError) {
  Captured& state = captured();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A wait for a standard output message must include this prefix, as whole texts are compared.
    state.messages.push_back(toStandardError ? text : "[stdout] " + text);
  }
  state.recorded.notify_all();
}

std::vector<std::string> takeCapturedMessages() {
  Captured& state = captured();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::vector<std::string> messages;
  messages.swap(state.messages);
  return messages;
}

bool waitForCapturedMessage(const std::string& text, std::chrono::milliseconds timeout) {
  Captured& state = captured();
  std::unique_lock<std::mutex> lock(state.mutex);
  // The list is searched before sleeping, so a message recorded earlier returns at once.
  return state.recorded.wait_for(lock, timeout, [&] {
    return std::find(state.messages.begin(), state.messages.end(), text) !=
           state.messages.end();
  });
}

}  // namespace testsupport
