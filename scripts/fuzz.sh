#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz, then for
# each target replays its seed corpus (fuzz/corpus/<target>/) and fuzzes it
# for a while. Fails when any target crashes, naming the saved input.
#
#   scripts/fuzz.sh [seconds-per-target]   default 30 (or FUZZ_SECONDS)
#   scripts/fuzz.sh --ci                   the test suite's bounded pass:
#                                          20 s per target, under 5 minutes
#                                          on 2 cores including the build
#   scripts/fuzz.sh --regression           replay the seed corpora only
#
# Environment: FUZZ_JOBS (targets run side by side; default: the CPU count),
# FUZZ_TARGETS (names to run, space-separated; default all), FUZZ_KEEP=1
# (keep the scratch directory after a clean run, with the corpus entries the
# run found). New corpus entries and crash files go to a scratch directory
# outside the repository; the seed corpora are never written to. Inputs in
# fuzz/findings/ are known crashes awaiting a fix and are not replayed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  sed -n '5,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

seconds=${FUZZ_SECONDS:-30}
case "${1:-}" in
  --ci) seconds=${FUZZ_SECONDS:-20} ;;
  --regression) seconds=0 ;;
  '') ;;
  -h|--help) usage ;;
  *) [[ $1 =~ ^[0-9]+$ ]] || usage; seconds=$1 ;;
esac
(($# <= 1)) || usage
jobs=${FUZZ_JOBS:-$(nproc)}

# libFuzzer comes with clang's runtime libraries, a package of its own.
have_libfuzzer() {
  command -v clang++ >/dev/null &&
    [[ -f $(clang++ -print-resource-dir 2>/dev/null)/lib/linux/libclang_rt.fuzzer-x86_64.a ]]
}
have_libfuzzer || "$top/scripts/install-deps.sh"
have_libfuzzer || { echo "fuzz.sh: clang with libFuzzer is still missing" >&2; exit 1; }

build=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top/fuzz" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/bootstrap-installer-fuzz.XXXXXX")
# Targets that need files of their own make them here: in memory when the
# machine has a tmpfs, since ext4 flushes a file rewritten in place at every
# close, which made a target 20 times slower.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  target_files=$(mktemp -d /dev/shm/bootstrap-installer-fuzz.XXXXXX)
else
  target_files=$work/tmp
  mkdir "$target_files"
fi
trap 'rm -rf "$target_files"' EXIT
export TMPDIR=$target_files
# Reports name source lines; a crash must be readable from the log alone.
export ASAN_OPTIONS=${ASAN_OPTIONS:-symbolize=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

targets=()
declare -A max_len
while read -r name length; do
  [[ -n $name ]] || continue
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
  max_len[$name]=$length
done <"$build/fuzz-targets.txt"
((${#targets[@]})) || { echo "fuzz.sh: no target selected" >&2; exit 1; }

# One target, its output in $work/logs/<target>.log; returns its failure.
run_target() {
  local name=$1 binary=$build/fuzz-$1 log=$work/logs/$1.log
  local artifacts=$work/artifacts/$name corpus=$work/corpus/$name
  mkdir -p "$artifacts" "$corpus"
  local options=(-max_len="${max_len[$name]}" -timeout=10 -rss_limit_mb=2048
                 -artifact_prefix="$artifacts/")
  # Every run is bounded even if the fuzzer itself hangs.
  timeout -k 10 120 "$binary" "${options[@]}" -runs=0 -print_final_stats=1 \
    "$top/fuzz/corpus/$name" >"$log" 2>&1 || return 1
  ((seconds > 0)) || return 0
  # The scratch corpus comes first: libFuzzer writes new entries there.
  timeout -k 10 $((seconds + 120)) "$binary" "${options[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 "$corpus" "$top/fuzz/corpus/$name" >>"$log" 2>&1
}

mkdir -p "$work/logs" "$work/status"
running=0
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  # The status goes through a file: `wait -n` has already collected it.
  (status=0; run_target "$name" || status=$?; echo "$status" >"$work/status/$name") &
  running=$((running + 1))
done
wait

failed=()
printf '%-18s %-6s %10s %10s %8s\n' target result runs exec/s new
for name in "${targets[@]}"; do
  result=ok
  if [[ $(cat "$work/status/$name" 2>/dev/null) != 0 ]]; then
    result=FAILED
    failed+=("$name")
  fi
  log=$work/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$work/corpus/$name" -type f | wc -l)
  printf '%-18s %-6s %10s %10s %8s\n' "$name" "$result" "${runs:--}" "${speed:--}" "$found"
done

if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo
    echo "=== fuzz-$name failed; the end of $work/logs/$name.log:"
    tail -n 60 "$work/logs/$name.log"
    for artifact in "$work/artifacts/$name"/*; do
      if [[ -e $artifact ]]; then echo "crashing input: $artifact"; fi
    done
  done
  echo
  echo "fuzz.sh: ${failed[*]} failed; everything is kept in $work" >&2
  exit 1
fi
if [[ ${FUZZ_KEEP:-} == 1 ]]; then
  echo "kept: $work"
else
  rm -rf "$work"
fi
