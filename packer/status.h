// pack-installer reports failures as every folder of the project does
// (base/status.h): one line for the user, which only main prints.
#pragma once

#include "base/escaped_text.h"
#include "base/status.h"

namespace packer {

using Status = base::Status;
using base::escapeControlCharacters;

}  // namespace packer
