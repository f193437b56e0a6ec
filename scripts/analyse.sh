#!/usr/bin/env bash
# Static analysis of our C++ code: clang-tidy with the checks of .clang-tidy
# and cppcheck with the suppressions of .cppcheck-suppressions, both over the
# compilation database of a configured and built build directory (default:
# build; the build makes the headers of the static libcurl that the code
# includes). Exit status 1 on any finding of either, after running both.
#
#   scripts/analyse.sh [build-directory]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$top/build}" && pwd)

# Folders not analysed yet; taking one off this list is all it needs to
# join.
excluded_folders=()

if ! command -v clang-tidy >/dev/null || ! command -v cppcheck >/dev/null; then
  "$top/scripts/install-deps.sh"
fi
# The version the checks were chosen with (Debian 12's), else the system's.
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

if [[ ! -f $build_dir/compile_commands.json ]]; then
  echo "analyse.sh: no compile_commands.json in $build_dir; configure and build it first" >&2
  exit 2
fi

# The compilation database without the excluded folders, and the regular
# expression of the headers to report on: those of the analysed folders,
# reached directly or through the build's include roots.
work=$build_dir/analysis
mkdir -p "$work"
header_filter=$(python3 - "$top" "$build_dir" "$work" "${excluded_folders[@]}" <<'PYTHON'
import json, os, re, sys

top, build, work, *excluded = sys.argv[1:]
with open(os.path.join(build, "compile_commands.json")) as f:
    commands = json.load(f)
kept, folders = [], set()
for entry in commands:
    folder = os.path.relpath(entry["file"], top).split(os.sep)[0]
    if folder not in excluded and folder != "..":
        kept.append(entry)
        folders.add(folder)
with open(os.path.join(work, "compile_commands.json"), "w") as f:
    json.dump(kept, f, indent=1)


def literal(text):
    """`text` as a POSIX extended regular expression (clang-tidy's)."""
    return re.sub(r"([.^$|()\[\]{}*+?\\])", r"\\\1", text)


roots = [literal(top), literal(os.path.join(build, "include-roots")) + "/[^/]+"]
print(f"^({'|'.join(roots)})/({'|'.join(sorted(folders))})/")
PYTHON
)
mapfile -t files < <(python3 -c \
  'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$work/compile_commands.json")
echo "Analysing ${#files[@]} files${excluded_folders[*]:+ (not: ${excluded_folders[*]})}"

# clang-tidy: one process per file, as many at a time as there are
# processors, each with a log of its own that is shown when it found
# something (without the count of warnings in other projects' headers that
# it writes for every file).
start=$SECONDS
tidy_status=0
rm -rf "$work/clang-tidy"
mkdir -p "$work/clang-tidy"
export tidy work header_filter
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" bash -c '
    log=$work/clang-tidy/${1//\//_}.log
    "$tidy" -p "$work" --quiet --header-filter="$header_filter" \
      --warnings-as-errors="*" "$1" >"$log" 2>&1 && exit 0
    grep -vE "^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$" "$log"
    exit 1' _ ||
  tidy_status=1
echo "clang-tidy: $((SECONDS - start)) s, $( ((tidy_status)) && echo findings || echo clean)"

# cppcheck: the same files with the same macros and include paths.
start=$SECONDS
cppcheck_status=0
mkdir -p "$work/cppcheck"
cppcheck --project="$work/compile_commands.json" \
  --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
  --suppressions-list="$top/.cppcheck-suppressions" \
  --library=googletest --std=c++20 -j "$(nproc)" --quiet \
  --cppcheck-build-dir="$work/cppcheck" \
  --template='{file}:{line}:{column}: {severity}: {message} [{id}]' ||
  cppcheck_status=1
echo "cppcheck: $((SECONDS - start)) s, $( ((cppcheck_status)) && echo findings || echo clean)"

exit $((tidy_status | cppcheck_status))
