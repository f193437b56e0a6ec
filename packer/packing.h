// The whole packing step: check every input and the output's place, then
// write the stub's ELF image and the payload archive into a temporary file
// that replaces the output only when complete.
#pragma once

#include <string>

#include "packer/deflate_stream.h"
#include "packer/pack_options.h"
#include "packer/status.h"

namespace packer {

// bootstrap-installer in the directory of the running program (a build
// tree), else ../libexec/bootstrap-installer/bootstrap-installer from there
// (an installed tree), else the first, for the error to name.
std::string defaultStubPath();

CompressionPolicy compressionPolicyFor(const PackOptions& options);

// On success `stats` (if given) tells how the payload's chunks were treated.
Status packInstaller(const PackOptions& options, DeflateStats* stats = nullptr);

}  // namespace packer
