# libarchive for the installer's own extraction, as the target
# vx::libarchive_static: a static libarchive built from Debian's source
# package (Debian's libarchive.a pulls in libxml2, nettle, ACL and a dozen
# compressors the installer never needs), with nothing but zlib. The
# installer calls only its ZIP reader and its disk writer; the linker drops
# every other format, since the library is an archive of one object per
# source file and the program links with --gc-sections.
include(ExternalProject)

find_library(VX_LIBARCHIVE_ZLIB_ARCHIVE NAMES libz.a REQUIRED)

set(VX_LIBARCHIVE_PREFIX ${PROJECT_BINARY_DIR}/libarchive-static)
set(VX_LIBARCHIVE_INSTALL_DIR ${VX_LIBARCHIVE_PREFIX}/install)
set(VX_LIBARCHIVE_ARCHIVE ${VX_LIBARCHIVE_INSTALL_DIR}/lib/libarchive.a)

list(JOIN VX_HARDENING_C_FLAGS " " vx_libarchive_hardening_c)
list(JOIN VX_HARDENING_CPP_FLAGS " " vx_libarchive_hardening_cpp)

# Every optional library off but zlib (deflate, the one ZIP method our
# archives use besides storing); no crypto, so encrypted entries are
# refused; no ACLs, extended attributes or character-set conversion, which
# unzip does not restore either; no tools and no tests.
set(VX_LIBARCHIVE_CMAKE_ARGS
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  "-DCMAKE_C_FLAGS=-O2 -fPIC -ffunction-sections -fdata-sections ${vx_libarchive_hardening_c} ${vx_libarchive_hardening_cpp}"
  -DENABLE_ZLIB=ON
  -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF
  -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
  -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF
  -DENABLE_LIBGCC=OFF -DENABLE_CNG=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF
  -DENABLE_ICONV=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF
  -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF
  # The static archive zlib's own, so that the library never records the
  # shared one.
  -DZLIB_LIBRARY=${VX_LIBARCHIVE_ZLIB_ARCHIVE})

# Fetched, configured and built once per build directory, as libcurl is
# (cmake/StaticCurl.cmake); removing <build>/libarchive-static takes up
# Debian's current libarchive.
ExternalProject_Add(vx_libarchive_build
  PREFIX ${VX_LIBARCHIVE_PREFIX}
  SOURCE_DIR ${VX_LIBARCHIVE_PREFIX}/source
  BINARY_DIR ${VX_LIBARCHIVE_PREFIX}/build
  INSTALL_DIR ${VX_LIBARCHIVE_INSTALL_DIR}
  DOWNLOAD_COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh libarchive <SOURCE_DIR>
  UPDATE_COMMAND ""
  CMAKE_ARGS ${VX_LIBARCHIVE_CMAKE_ARGS}
  # The static library alone: not the shared one, nor the tools.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target archive_static
  INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory <INSTALL_DIR>/lib <INSTALL_DIR>/include
          COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/libarchive/libarchive.a <INSTALL_DIR>/lib/
          COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/libarchive/archive.h
                  <SOURCE_DIR>/libarchive/archive_entry.h <INSTALL_DIR>/include/
  BUILD_BYPRODUCTS ${VX_LIBARCHIVE_ARCHIVE}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

file(MAKE_DIRECTORY ${VX_LIBARCHIVE_INSTALL_DIR}/include)

add_library(vx::libarchive_static INTERFACE IMPORTED)
set_target_properties(vx::libarchive_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VX_LIBARCHIVE_INSTALL_DIR}/include
  # archive.h declares the functions dllimport-free and static.
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "${VX_LIBARCHIVE_ARCHIVE};${VX_LIBARCHIVE_ZLIB_ARCHIVE}")
add_dependencies(vx::libarchive_static vx_libarchive_build)
