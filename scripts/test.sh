#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the integration
# tests against real servers on 127.0.0.1, the static analysers, all tests
# again with the programs built under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzzers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

# The tests talk to 127.0.0.1 only; keep any proxy of the caller out of it.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

"$top/scripts/build.sh" "$top/build" -DVX_WARNINGS_AS_ERRORS=ON
(cd "$top/build" && ctest --output-on-failure -j2 --timeout 900)

# clang-tidy and cppcheck over the same build's compile commands.
"$top/scripts/analyse.sh" "$top/build"

"$top/scripts/build.sh" "$top/build-sanitize" -DVX_SANITIZE=ON -DVX_WARNINGS_AS_ERRORS=ON
(cd "$top/build-sanitize" && ctest --output-on-failure -j2 --timeout 900)

# Every parser that reads untrusted bytes, over its seed corpus and then
# fuzzed for a bounded time (a few minutes in all).
"$top/scripts/fuzz.sh" --ci
