# The installer is one static position-independent program: it opens no
# shared object, so it starts on distributions older than the build machine,
# and the kernel still places it at a random address.
#
# Every object is compiled position independent (cmake/Hardening.cmake; a
# static PIE cannot hold other code). Outside VX_SANITIZE each function and
# object gets a section of its own, so that the link can drop what nothing
# calls.
if(NOT VX_SANITIZE)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# vx_static_pie_program(<target>)
# Links the executable <target> as a static PIE, except under VX_SANITIZE,
# and ships it stripped: the debug information goes to <file>.debug beside
# it, which debuggers find through the program's .gnu_debuglink.
function(vx_static_pie_program target)
  if(VX_SANITIZE)
    return()
  endif()
  # -static-pie alone: together with -static-libgcc or -static-libstdc++ the
  # driver quietly links the program dynamically. Relative relocations
  # packed (RELR): the program relocates itself at every start, and the
  # packed table is a few kilobytes instead of half a megabyte to read.
  target_link_options(${target} PRIVATE -static-pie LINKER:--gc-sections
                      LINKER:-z,pack-relative-relocs)
  # Keeps Hardening.cmake's -pie off this link.
  set_property(TARGET ${target} PROPERTY VX_STATIC_PIE ON)
  set(program $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${program} ${program}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${program}.debug ${program}
    VERBATIM)
endfunction()
