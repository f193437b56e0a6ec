// The installer program's mark (base/stub_note.h), so that pack-installer
// can tell it from any other program given as --stub. Compiled into the
// program itself: a library member nothing refers to would not be linked.
#include <cstddef>
#include <cstdint>

#include "base/stub_note.h"

#ifndef VX_VERSION
#error "VX_VERSION must be defined by the build: the project's version"
#endif

namespace {

constexpr size_t padded(size_t size) { return (size + 3) / 4 * 4; }

// An ELF note: three 32-bit words, then the owner and the descriptor, each
// padded to 4 bytes.
struct StubNote {
  uint32_t ownerSize;
  uint32_t descriptorSize;
  uint32_t type;
  char owner[padded(sizeof base::kStubNoteOwner)];
  char descriptor[padded(sizeof VX_VERSION)];
};

// "retain" and "used" keep it through --gc-sections; the assembler makes a
// section whose name begins with ".note" a note section.
[[gnu::section(".note.vexora.stub"), gnu::used, gnu::retain, gnu::aligned(4)]]
const StubNote kStubNote = {sizeof base::kStubNoteOwner, sizeof VX_VERSION, base::kStubNoteType,
                            "Vexora", VX_VERSION};

}  // namespace
