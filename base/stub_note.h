// The mark of this project's installer program, which pack-installer looks
// for before it puts anything in front of a payload: an ELF note in the
// section `.note.vexora.stub`, owned by "Vexora", of type 1, whose
// descriptor is the program's version (NUL-terminated).
#pragma once

#include <cstdint>

namespace base {

inline constexpr const char* kStubNoteSection = ".note.vexora.stub";
inline constexpr char kStubNoteOwner[] = "Vexora";
inline constexpr uint32_t kStubNoteType = 1;

}  // namespace base
