#!/usr/bin/env bash
# Builds a Release installer, packer and download driver, then measures them
# against the standard tools doing the same work (bench/bench.py) with a
# private nginx on 127.0.0.1, and prints a Markdown table of medians.
#
#   bench/run.sh                # full run (1 GiB cases; about 10 minutes on 2 cores)
#   BENCH_QUICK=1 bench/run.sh  # smoke run with small sizes (about a minute)
#
# A full run also writes the table to bench/results.md (BENCH_RESULTS=FILE
# writes elsewhere, also for a quick run). BENCH_BUILD_DIR (default
# build-bench), BENCH_TMPDIR (default TMPDIR or /tmp), BENCH_RUNS and
# BENCH_FAST_RUNS: see bench/bench.py. Everything it makes, servers and
# files alike, is removed on exit, also after Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:-$top/build-bench}

"$top/scripts/install-deps.sh"
# curl and GNU time are the bench's own: the comparison's command line tool
# and the peak-memory meter.
extra=()
command -v curl >/dev/null || extra+=(curl)
[[ -x /usr/bin/time ]] || extra+=(time)
if ((${#extra[@]})); then
  echo "Installing: ${extra[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${extra[@]}" >/dev/null
fi

echo "Building (Release) in $build_dir..." >&2
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" \
  --target bootstrap-installer pack-installer download-bench >/dev/null

results=${BENCH_RESULTS:-}
if [[ -z $results && ${BENCH_QUICK:-0} == 0 ]]; then
  results=$top/bench/results.md
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
# exec: a signal sent to this script reaches the Python process, which
# stops what it started and removes its files.
exec python3 "$top/bench/bench.py" --build-dir "$build_dir" \
  ${results:+--results "$results"}
