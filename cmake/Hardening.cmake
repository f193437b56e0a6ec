# Hardening of every program and library of this project: a fault that
# corrupts memory is more likely to end the program than to hand it over.
# Applied to the whole project, so no target can be left out; libcurl's own
# build (cmake/StaticCurl.cmake) takes VX_HARDENING_C_FLAGS and
# VX_HARDENING_CPP_FLAGS too.
#
# What the linked programs show of it is checked by
# tests/integration/test_hardening.py.

# Canaries in every function with a local array or a local whose address is
# taken; stack probes, so that a large frame cannot jump over the guard page
# into another mapping; CET landing pads and shadow-stack markings (the
# programs carry the marking only when every object linked does, see the
# test).
set(VX_HARDENING_C_FLAGS
    -fstack-protector-strong -fstack-clash-protection -fcf-protection)

# Bounds checks on the C library's string, memory and I/O calls where the
# compiler knows the size of the buffer, also a dynamically computed size
# (level 3). It needs optimisation, and it does not go together with
# AddressSanitizer, which replaces those calls with its own. The undefine
# first: a compiler may predefine another level, and redefining it warns.
if(VX_SANITIZE)
  set(VX_HARDENING_CPP_FLAGS "")
else()
  set(VX_HARDENING_CPP_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
endif()

add_compile_options(${VX_HARDENING_C_FLAGS})
if(VX_HARDENING_CPP_FLAGS)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${VX_HARDENING_CPP_FLAGS}>")
endif()

# Position independent code everywhere, so that the kernel places each
# program at a random address. Programs are linked with -pie, except one
# that cmake/StaticPie.cmake links with -static-pie (property VX_STATIC_PIE):
# the driver takes `-static-pie -pie` for a dynamically linked program.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VX_STATIC_PIE>>>:-pie>")

# Full RELRO: the relocated data, the GOT included, is made read-only once
# relocation is done, which for lazy binding's sake needs every symbol bound
# at start. A static PIE relocates itself and gets the same.
add_link_options(LINKER:-z,relro,-z,now)
