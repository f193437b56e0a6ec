// One installation, step by step: unpack the payload, make the install
// agent ready, run it on the package with the program's arguments.
#pragma once

#include "base/message_sink.h"

namespace launcher {

// 0 when the agent's command ended with status 0, -1 after any failure
// (reported through the sink) or an interruption.
int runInstallation(int argc, const char* const* argv, base::MessageSink sink);

}  // namespace launcher
