// pack-installer reports failures as every folder of the project does
// (base/status.h): one line for the user, which only main prints.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace packer {

using Status = base::Status;

// File names and URLs may hold line breaks or other control characters; the
// user must still get exactly one line per error.
std::string escapeControlCharacters(std::string_view text);

}  // namespace packer
