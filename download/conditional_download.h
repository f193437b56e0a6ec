// Making the install agent current: probe the agent URL, keep the cached
// agent when the server's ETag line equals the stored one, otherwise
// remove it and download the archive.
#pragma once

#include <string>

#include "cache/cache_lock.h"
#include "base/message_sink.h"

namespace download {

// True when the agent is ready: the cached one is current (the archive
// file is left empty), or the archive has been downloaded to
// `archivePath`, the cached agent removed and the new validate string
// stored. False after a failure that has been reported with one message.
// On return true the cache lock is held: shared after a reuse, exclusive
// after a download, so that the caller can unpack undisturbed.
bool downloadIfChanged(const std::string& url, const std::string& archivePath,
                       base::MessageSink sink, cache::CacheLock& cacheLock);

}  // namespace download
