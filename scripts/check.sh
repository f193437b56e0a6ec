#!/usr/bin/env bash
# The full check CI runs: every test (scripts/test.sh), then the static
# analysers over the same build, all tests again with the programs built
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# Where the time goes, phase by phase.
phase() { echo "check.sh: $1 took $((SECONDS / 60)) min $((SECONDS % 60)) s"; SECONDS=0; }

SECONDS=0
"$top/scripts/test.sh"
phase "the build and every test"

# The tests talk to 127.0.0.1 only; keep any proxy of the caller out of it.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

# clang-tidy and cppcheck over the same build's compile commands.
"$top/scripts/analyse.sh" "$top/build"
phase "the analysers"

"$top/scripts/build.sh" "$top/build-sanitize" -DVX_SANITIZE=ON -DVX_WARNINGS_AS_ERRORS=ON
(cd "$top/build-sanitize" && ctest --output-on-failure -j2 --timeout 900)
phase "the sanitizer build and its tests"

# Every parser that reads untrusted bytes, over its seed corpus and then
# fuzzed for a bounded time (a few minutes in all).
"$top/scripts/fuzz.sh" --ci
phase "the fuzzers"
