#!/usr/bin/env bash
# Builds the Debian package of pack-installer and the stub from a fresh
# Release build and prints the path of the .deb on standard output (all else
# goes to standard error). The build directory, default build-deb, is made
# afresh; its first build also builds the static libcurl (a few minutes).
#
#   ./scripts/build-deb.sh [build directory [CMake options...]]
#   ./scripts/build-deb.sh build-deb -DVX_PACKAGE_MAINTAINER="Name <address>"
#   sudo apt-get install ./build-deb/package/bootstrap-installer_*.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$top/build-deb}")
shift || true

"$top/scripts/install-deps.sh" >&2

# Debian's compiler and linker hardening, with paths in the debug
# information relative to the source tree (so from the source tree).
flags=$(cd "$top" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
eval "$flags"

# Only an empty directory or a build directory of this source tree is
# removed, never anything else given by mistake (a file, another project's
# build, a folder holding the sources).
not_ours() {
  echo "build-deb.sh: $build_dir is not a build directory of $top; not removing it" >&2
  exit 2
}
[[ $top/ == "$build_dir"/* ]] && not_ours
if [[ -e $build_dir || -L $build_dir ]]; then
  [[ -d $build_dir && ! -L $build_dir ]] || not_ours
  if [[ -n $(ls -A "$build_dir") ]]; then
    grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$build_dir/CMakeCache.txt" 2>/dev/null ||
      not_ours
  fi
fi
rm -rf "$build_dir"
# Without the tests CMake looks for no Python interpreter, so none is named.
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" "$@" >&2
cmake --build "$build_dir" -j"$(nproc)" >&2
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$build_dir/package" >&2

debs=("$build_dir"/package/*.deb)
if ((${#debs[@]} != 1)); then
  echo "build-deb.sh: expected one package in $build_dir/package, found ${#debs[@]}" >&2
  exit 1
fi
# Nothing but /usr belongs in the package. cpack builds what is out of date
# before it installs, with DESTDIR set; a build step that installs something
# of its own (as libcurl's does, with DESTDIR emptied for that reason) must
# not end up in it.
stray=$(dpkg-deb -c "${debs[0]}" | awk '{print $NF}' | grep -v -e '^\./$' -e '^\./usr/' || true)
if [[ -n $stray ]]; then
  echo "build-deb.sh: ${debs[0]} holds files outside /usr: $stray" >&2
  exit 1
fi
if command -v lintian >/dev/null; then
  # Findings are reported, not fatal: overrides cover what is deliberate.
  lintian --info "${debs[0]}" >&2 || true
fi
echo "${debs[0]}"
