#include "base/user_agent.h"

#include "base/build_constants.h"

#ifndef VX_VERSION
#error "VX_VERSION must be defined by the build: the project's version"
#endif

namespace base {

std::string userAgent() {
  return std::string("bootstrap-installer/") + VX_VERSION + " (" + kReleaseTag + "; " +
         kPlatformTag + ")";
}

}  // namespace base
