// The record of the cached agent: which ETag line it came from (the
// validate string, `.validatestring`) and which key's signature vouched for
// it (`.agentkeyid`). Each file holds exactly its text, nothing before or
// after; both are read and replaced relative to the cache directory's
// descriptor, never through a link.
#pragma once

#include <optional>
#include <string>

namespace cache {

// Whether the first line (up to a line feed) of the record file `name`
// equals `text`, byte for byte; never for an empty text.
bool isRecordCurrent(int cacheDirectory, const std::string& name, const std::string& text);

// The first line of the record file `name`; nothing when there is none (or
// it is not a regular file of the user's).
std::optional<std::string> readRecord(int cacheDirectory, const std::string& name);

// The whole record file `name`, every line; nothing as readRecord.
std::optional<std::string> readRecordText(int cacheDirectory, const std::string& name);

// Whether there is no entry `name` at all. A record that is there but
// cannot be read whole (too long, unreadable, not a regular file of the
// user's) is not missing: it must count as not matching, never as absent.
bool isRecordMissing(int cacheDirectory, const std::string& name);

// Replaces the file `name` whole: written under a temporary name, flushed
// to disk and renamed into place, so that it holds either the old or the
// new text after any crash. False when any step failed.
bool replaceRecordFile(int cacheDirectory, const std::string& name,
                       const std::string& content);

// Removes the file `name` when it is there; false when it stays.
bool removeRecordFile(int cacheDirectory, const std::string& name);

}  // namespace cache
