// Whether a directory path can be trusted to keep leading where it leads:
// nobody but the user and root may rename or replace anything met on the
// way to it, links included.
#pragma once

#include <string>

#include "base/owned_handles.h"

namespace env {

// What walking a path found.
struct TrustWalk {
  enum class Outcome {
    kTrusted,
    // `entry` is a directory another user owns, or one that group or others
    // may write to without the sticky bit: they can rename what is in it.
    kOthersCanRename,
    // `entry` is a symbolic link another user owns: they decide where it
    // leads.
    kForeignLink,
    // `entry` could not be walked: `error` says why (missing, not a
    // directory, too many links, no permission).
    kUnreachable,
  };
  Outcome outcome = Outcome::kUnreachable;
  std::string entry;
  int error = 0;
  // When trusted: the directory reached, opened (O_PATH) by the walk
  // itself, and its path with every link resolved. That path names only
  // directories that were checked and that nobody else can replace, so
  // handing it to another program is as safe as the descriptor.
  base::Fd directory;
  std::string resolvedPath;

  bool trusted() const { return outcome == Outcome::kTrusted; }
};

// Walks `path` (a relative one from the working directory) from "/" one
// name at a time, never letting the kernel follow a link: each directory
// is opened below the one before and judged by the open descriptor, each
// symbolic link is read and its target walked the same way (at most
// kMaxLinks of them). Every directory and link met must belong to the user
// or root, and a directory others may write to must have the sticky bit
// (then, as on /tmp, they cannot rename the entries that are not theirs).
TrustWalk walkTrustedPath(const std::string& path);

inline constexpr int kMaxLinks = 40;

// Whether anyone but the user and root may create entries in the open
// directory `directory`, sticky bit or not.
bool othersMayCreateEntriesIn(int directory);

}  // namespace env
