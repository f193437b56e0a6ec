#!/usr/bin/env bash
# Configures and builds into the directory given (default: build); the
# further arguments are CMake options.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$top/build}
shift || true
# Debian's interpreter runs the integration tests: it starts much faster than
# a version manager's shim that may come first on PATH.
python=()
[[ -x /usr/bin/python3 ]] && python=(-DPython3_EXECUTABLE=/usr/bin/python3)
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${python[@]}" "$@" >/dev/null
# VX_BUILD_TARGETS: only these targets (the demo needs the programs alone).
targets=()
for target in ${VX_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}"
