// The program's fixed names that more than one folder or program shares.
// Leaf header: it includes nothing of the project, so that every folder may
// use it. The payload's names are in payload_layout.h, the cache's in
// cache/cache_directory.h.
#pragma once

#include <string>

namespace base {

inline const std::string kPathSeparator = "/";
// Part of the cache's path, so that builds of other releases or platforms
// never share a cache; pack-installer names them in its version.
inline const std::string kReleaseTag = "Q7734c";
inline const std::string kPlatformTag = "hostx64";

}  // namespace base
