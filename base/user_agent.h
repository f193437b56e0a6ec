// What the installer calls itself in every request. Content delivery
// networks, mirrors and web application firewalls refuse anonymous
// clients, and a vendor reading the server's log wants to tell installer
// runs (of which release and platform) from everything else.
#pragma once

#include <string>

namespace base {

// "bootstrap-installer/<version> (<release>; <platform>)", e.g.
// "bootstrap-installer/1.1.0 (Q7734c; hostx64)".
std::string userAgent();

}  // namespace base
