#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the integration
# tests against real servers on 127.0.0.1. The analysers, the sanitizer
# build and the fuzzers come on top in scripts/check.sh, which CI runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

# The tests talk to 127.0.0.1 only; keep any proxy of the caller out of it.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

"$top/scripts/build.sh" "$top/build" -DVX_WARNINGS_AS_ERRORS=ON
(cd "$top/build" && ctest --output-on-failure -j2 --timeout 900)
