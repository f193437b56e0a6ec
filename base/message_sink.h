// The one way every step reports to the user. Leaf header: it includes
// nothing of the project, so that lower subsystems may use it.
#pragma once

#include <string>

namespace base {

// A plain function without bound state; each call writes one line.
using MessageSink = void (*)(const std::string& text, bool toStandardError);

}  // namespace base
