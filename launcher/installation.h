// One installation, step by step: unpack the payload into a private work
// directory, make the install agent ready, run it on the package with the
// program's arguments.
#pragma once

#include "base/message_sink.h"
#include "base/status.h"

namespace launcher {

// Success when the agent's command ended with status 0. What the user
// must see as it happens (unzip's own lines, retry notices, waits,
// progress) goes to `sink`; a failure carries the lines that say why.
base::Status runInstallation(int argc, const char* const* argv, base::MessageSink sink);

}  // namespace launcher
