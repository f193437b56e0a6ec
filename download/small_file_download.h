// Fetching a small file whole into memory (an archive's detached
// signature) under the same transfer rules as the archive itself.
#pragma once

#include <cstddef>
#include <string>

#include "base/message_sink.h"
#include "base/status.h"

namespace download {

// GETs `url`, retrying transient failures as the archive's download does
// (its notices go to `sink`). A body longer than `limit` bytes is cut after
// `limit + 1` of them: too long for its kind, whatever the rest holds. A
// failure carries only the line that names its cause, when one is known
// (`subject` names the file in it); whoever asked for the file says what
// its absence means to the user.
base::Status downloadSmallFile(const std::string& url, size_t limit, const std::string& subject,
                               std::string* text, base::MessageSink sink);

}  // namespace download
