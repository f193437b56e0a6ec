# The Debian package of the tools, built by `cpack -G DEB` in a build tree
# (scripts/build-deb.sh makes one from a fresh Release build).
#
# unzip is no dependency: the packed installers need it on the user's
# machine, pack-installer never runs it. The shared libraries pack-installer
# links come from dpkg-shlibdeps; the stub links nothing at run time.

set(VX_PACKAGE_MAINTAINER "Vexora installer maintainers <installer@vexora.example>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
# Values reach cpack as written here, backslashes and line breaks included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME bootstrap-installer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "tools to write self-contained application installers for Linux")
set(CPACK_PACKAGE_DESCRIPTION
    "pack-installer writes an installer program for Linux on x86-64: a small
static launcher (bootstrap-installer) followed by a ZIP archive holding an
application package and the URL of an install agent. Run on a user's
machine, the installer fetches the agent (cached per user, downloaded again
only when it changes, optionally checked against the vendor's minisign key)
and runs it on the package.

pack-installer --inspect checks a packed installer and reports what it
carries. Packing is reproducible with SOURCE_DATE_EPOCH.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# For signing install agents (README, "Signing the install agent").
set(CPACK_DEBIAN_PACKAGE_SUGGESTS minisign)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# `make package_source` would otherwise take in every build directory.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "__pycache__")

# Debian wants manual pages and the changelog compressed, without a time
# stamp in the gzip header; a plain `cmake --install` leaves them as they
# are. cpack sets VX_DEBIAN_PACKAGE for the install it makes.
set(CPACK_CUSTOM_INSTALL_VARIABLES "VX_DEBIAN_PACKAGE=ON")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(vx_debian_install_code [=[
if(VX_DEBIAN_PACKAGE)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(doc "${root}/@CMAKE_INSTALL_DATADIR@/doc/bootstrap-installer")
  set(overrides "${root}/@CMAKE_INSTALL_DATADIR@/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  file(COPY_FILE "@PROJECT_BINARY_DIR@/packaging/changelog" "${doc}/changelog")
  file(COPY_FILE "@PROJECT_SOURCE_DIR@/packaging/debian/lintian-overrides"
       "${overrides}/bootstrap-installer")
  file(CHMOD "${doc}/changelog" "${overrides}/bootstrap-installer"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The compiler's version notes are of no use in a shipped program.
  foreach(program "${root}/bin/pack-installer"
                  "${root}/libexec/bootstrap-installer/bootstrap-installer")
    execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(file
      "${root}/@CMAKE_INSTALL_MANDIR@/man1/pack-installer.1"
      "${root}/@CMAKE_INSTALL_MANDIR@/man7/bootstrap-installer.7"
      "${doc}/changelog")
    execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
]=])
string(CONFIGURE "${vx_debian_install_code}" vx_debian_install_code @ONLY)
install(CODE "${vx_debian_install_code}")

include(CPack)
