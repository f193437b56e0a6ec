# libcurl for the installer, as the target named by VX_CURL_TARGET.
#
# Normally that is vx::curl_static: our own static libcurl, built from
# Debian's curl source package (Debian's libcurl.a cannot be linked
# statically: its Kerberos, LDAP, RTMP, SSH and PSL dependencies ship no
# static archives), with Debian's static OpenSSL, nghttp2, c-ares and zlib.
# The installer then needs no shared library at all and starts on any
# x86-64 Linux, whatever its glibc or libcurl.
#
# Under VX_SANITIZE it is vx::curl_shared, Debian's shared libcurl: the
# sanitizer runtimes need a dynamically linked program.
#
# Both carry the OpenSSL headers and libraries, because the program sets up
# OpenSSL itself before libcurl does.

if(VX_SANITIZE)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_library(vx::curl_shared INTERFACE IMPORTED)
  target_link_libraries(vx::curl_shared INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
  set(VX_CURL_TARGET vx::curl_shared)
  return()
endif()

include(ExternalProject)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# Debian's -dev packages of these ship static archives beside the shared
# ones; the names are spelt out so that the shared one is never taken.
find_library(VX_NGHTTP2_ARCHIVE NAMES libnghttp2.a REQUIRED)
find_library(VX_CARES_ARCHIVE NAMES libcares.a REQUIRED)
find_library(VX_ZLIB_ARCHIVE NAMES libz.a REQUIRED)

set(VX_CURL_PREFIX ${PROJECT_BINARY_DIR}/curl-static)
set(VX_CURL_INSTALL_DIR ${VX_CURL_PREFIX}/install)
set(VX_CURL_ARCHIVE ${VX_CURL_INSTALL_DIR}/lib/libcurl.a)

if(CMAKE_C_COMPILER)
  set(vx_curl_cc ${CMAKE_C_COMPILER})
else()
  set(vx_curl_cc cc)
endif()

list(JOIN VX_HARDENING_C_FLAGS " " vx_curl_hardening_c)
list(JOIN VX_HARDENING_CPP_FLAGS " " vx_curl_hardening_cpp)

# HTTP and HTTPS only, and none of the features the installer does not use:
# less code in every installer, and less that could go wrong on it.
# No CA bundle or path is compiled in: the program finds the machine's trust
# store at run time, since it runs on distributions that keep it elsewhere.
# OpenSSL must not read the target machine's openssl.cnf, which could load
# providers or engines from shared objects.
set(VX_CURL_CONFIGURE_OPTIONS
  --disable-shared --enable-static --with-pic
  --disable-dependency-tracking --disable-silent-rules
  --with-openssl --with-nghttp2 --with-zlib
  # c-ares reads /etc/hosts and /etc/resolv.conf itself: a static glibc
  # would need the machine's own NSS modules for getaddrinfo.
  --enable-ares --disable-threaded-resolver
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --disable-openssl-auto-load-config
  --disable-file --disable-ftp --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  --disable-websockets
  --disable-manual --disable-libcurl-option
  # Basic, Digest and NTLM (with OpenSSL's MD4 and DES) for proxies and
  # servers that ask for them; no winbind helper, and no Negotiate, which
  # would need Kerberos (GSS-API) libraries that ship no static archive.
  --disable-ntlm-wb --disable-tls-srp --disable-sspi
  --disable-unix-sockets --disable-cookies --disable-mime --disable-doh
  --disable-netrc --disable-alt-svc --disable-hsts --disable-dateparse
  --disable-progress-meter --disable-get-easy-options --disable-headers-api
  --disable-versioned-symbols
  --without-libpsl --without-brotli --without-zstd --without-libidn2
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-gssapi --without-libgsasl --without-hyper
  --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3
  --without-zsh-functions-dir --without-fish-functions-dir
  "CC=${vx_curl_cc}"
  # Sections per function and object let the installer's link drop what
  # it does not call. Hardened as our own code is (cmake/Hardening.cmake).
  "CFLAGS=-O2 -fPIC -ffunction-sections -fdata-sections ${vx_curl_hardening_c}"
  "CPPFLAGS=${vx_curl_hardening_cpp}")

find_program(VX_MAKE_PROGRAM NAMES make gmake REQUIRED)
if(CMAKE_GENERATOR MATCHES "Makefiles")
  # Shares the jobs of the surrounding make.
  set(vx_curl_make "$(MAKE)")
else()
  cmake_host_system_information(RESULT vx_cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(vx_curl_make ${VX_MAKE_PROGRAM} -j${vx_cores})
endif()

# Built once per build directory: every step leaves a stamp, and only a
# change of the configure options above configures and builds it again.
# The source is fetched once too; removing <build>/curl-static takes up
# Debian's current curl, e.g. after a security update.
ExternalProject_Add(vx_curl_build
  PREFIX ${VX_CURL_PREFIX}
  SOURCE_DIR ${VX_CURL_PREFIX}/source
  BINARY_DIR ${VX_CURL_PREFIX}/build
  INSTALL_DIR ${VX_CURL_INSTALL_DIR}
  DOWNLOAD_COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh curl <SOURCE_DIR>
  UPDATE_COMMAND ""
  PATCH_COMMAND ${PROJECT_SOURCE_DIR}/scripts/prepare-curl-source.sh <SOURCE_DIR>
  # Configured again only when the options change, and then built afresh:
  # without dependency tracking make would keep objects compiled with the
  # old options.
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E rm -rf <BINARY_DIR>/lib <BINARY_DIR>/include
            COMMAND <SOURCE_DIR>/configure --prefix=<INSTALL_DIR> ${VX_CURL_CONFIGURE_OPTIONS}
  # The library and its headers only; not the curl tool, docs or tests.
  BUILD_COMMAND ${vx_curl_make} -C lib
  # Only a command's first word may be the surrounding make's $(MAKE).
  # An empty DESTDIR: a `DESTDIR=... cmake --install` or package build of
  # our programs must not move the library out of the build directory.
  INSTALL_COMMAND ${vx_curl_make} -C lib install DESTDIR=
          COMMAND ${VX_MAKE_PROGRAM} -C include install DESTDIR=
  BUILD_BYPRODUCTS ${VX_CURL_ARCHIVE}
  LOG_DOWNLOAD ON LOG_PATCH ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

# An imported target must name include directories that exist when CMake
# generates the build, before the headers are installed.
file(MAKE_DIRECTORY ${VX_CURL_INSTALL_DIR}/include)

# Archives in link order: each one after those that use it.
add_library(vx::curl_static INTERFACE IMPORTED)
set_target_properties(vx::curl_static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VX_CURL_INSTALL_DIR}/include;${OPENSSL_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${VX_CURL_ARCHIVE};${VX_NGHTTP2_ARCHIVE};${VX_CARES_ARCHIVE};${OPENSSL_SSL_LIBRARY};${OPENSSL_CRYPTO_LIBRARY};${VX_ZLIB_ARCHIVE};-pthread")
add_dependencies(vx::curl_static vx_curl_build)
set(VX_CURL_TARGET vx::curl_static)
