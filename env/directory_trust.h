// Whether a directory path can be trusted to keep leading where it leads:
// nobody but the user and root may rename or replace what is in it or in
// any directory above it.
#pragma once

#include <optional>
#include <string>

namespace env {

// The first directory on the way to `path` (its real path: links
// resolved, from "/" down to `path` itself) that another user controls: one
// they own, or one that group or others may write to without the sticky
// bit (which, as on /tmp, keeps them from renaming what is not theirs).
// Nothing when there is none. A path that cannot be resolved is its own
// answer: it is not trusted.
std::optional<std::string> firstDirectoryOthersControl(const std::string& path);

// Whether anyone but the user and root may create entries in `directory`
// itself, sticky bit or not.
bool othersMayCreateEntriesIn(const std::string& directory);

}  // namespace env
