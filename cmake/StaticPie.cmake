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

# The C library functions that a static program can use only with the
# build machine's own shared libraries (its NSS modules, its loader), so
# that on another distribution they fail or misbehave. glibc's link warns
# about dlopen, getaddrinfo, gethostbyname, getservbyname and
# getservbyport_r ("Using '<function>' in statically linked applications
# requires at runtime the shared libraries from the glibc version used for
# linking"); the others come in the same objects or reach the same code
# without a warning. Who asks for them:
#   dlopen, dlerror   OpenSSL's module loader (DSO), for configuration
#                     modules, providers and engines kept in files
#   getaddrinfo, freeaddrinfo, getnameinfo, gethostbyname
#                     OpenSSL's own socket functions (BIO_lookup,
#                     BIO_ADDR_hostname_string, BIO_gethostbyname)
#   getservbyname     c-ares, for a service given by name
#   getservbyport_r   c-ares, for ares_getnameinfo
# libcurl resolves names through c-ares, with the port as a number, and
# connects its sockets itself; OpenSSL reads no configuration. None of these
# is reached; the program links the stubs it is given in their place, which
# fail as the function reports failure and say so on standard error.
# glibc's name-service code stays out of the program; its loader stays in
# for its own character-set conversions (iconv), which a program that never
# sets a locale does not use.
set(VX_STATIC_STUBBED_FUNCTIONS
    dlopen dlerror getaddrinfo freeaddrinfo getnameinfo gethostbyname
    getservbyname getservbyport_r)

# vx_static_pie_program(<target> STUBS <sources>...)
# Links the executable <target> as a static PIE, except under VX_SANITIZE,
# and ships it stripped: the debug information goes to <file>.debug beside
# it, which debuggers find through the program's .gnu_debuglink. The STUBS
# define __wrap_<function> for each of VX_STATIC_STUBBED_FUNCTIONS.
function(vx_static_pie_program target)
  cmake_parse_arguments(ARG "" "" "STUBS" ${ARGN})
  if(VX_SANITIZE)
    return()
  endif()
  target_sources(${target} PRIVATE ${ARG_STUBS})
  # Libraries that have a static and a shared form pick by this.
  set_target_properties(${target} PROPERTIES VX_STATIC_PROGRAM ON)
  list(TRANSFORM VX_STATIC_STUBBED_FUNCTIONS PREPEND LINKER:--wrap= OUTPUT_VARIABLE wraps)
  # Any linker warning fails this link: the next function of the list
  # above that a change brings in announces itself that way, and nothing
  # else the linker warns about belongs in a program that has to run
  # anywhere.
  target_link_options(${target} PRIVATE ${wraps} LINKER:--fatal-warnings)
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
