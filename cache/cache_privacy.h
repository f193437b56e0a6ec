// The cached agent is run, so every level of the cache must belong to the
// user alone: otherwise another user could plant an agent, above all in
// the shared /tmp that serves when HOME is unset.
#pragma once

#include <string>

#include "base/message_sink.h"

namespace cache {

// The first existing level from `.vexora` down to `installagent` (a
// directory owned by the effective user, not a symbolic link, not
// writable by group or others), or `.validatestring` / `.lock` (regular
// files owned by the user, not symbolic links) that is not private; empty
// when the cache is private. The path has no trailing "/".
std::string firstNonPrivateCacheEntry();

// Sends the refusal for that entry and returns false when there is one.
bool checkCachePrivacy(base::MessageSink sink);

std::string cacheNotPrivateMessage(const std::string& path);

}  // namespace cache
