// The stub is an x86-64 ELF64 executable, possibly with a payload already
// appended. Its own image ends with the section header table, which tools put
// after all section contents; everything past that point is payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace payload {

// Reads the ELF header (and its program and section tables, to make sure
// nothing the program needs lies past the image) from the open file `fd`.
// On success stores the image length: e_shoff + e_shnum * e_shentsize.
// `what` names the file in error messages, e.g. "stub /path/to/stub".
base::Status readElfImageLength(int fd, std::string_view what, uint64_t* length);

// The version this project's installer program carries in its mark
// (base/stub_note.h). Any other program, however fit to run, is refused
// with what it is instead: packing the wrong file (a shell, /bin/ls, an
// older build of something else) must fail here, not on the users'
// machines. Call after readElfImageLength has accepted the file.
base::Status readStubVersion(int fd, std::string_view what, std::string* version);

}  // namespace payload
