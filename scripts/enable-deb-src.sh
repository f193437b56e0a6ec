#!/usr/bin/env bash
# Makes Debian's source packages reachable for `apt-get source`: the machine's
# apt sources often list binary archives (`deb`) only. The source entries are
# derived from those binary entries, so they point at whatever archive or
# mirror this machine already uses; nothing here names one.
#
# Only entries for this release's own suites are taken: third-party
# repositories seldom publish sources, and a missing index fails apt-get update.
# Does nothing when a deb-src entry exists already.
set -euo pipefail

apt_dir=/etc/apt
output_sources=$apt_dir/sources.list.d/vx-deb-src.sources
output_list=$apt_dir/sources.list.d/vx-deb-src.list

list_files=()
[[ -f $apt_dir/sources.list ]] && list_files+=("$apt_dir/sources.list")
for file in "$apt_dir"/sources.list.d/*.list; do
  [[ -f $file ]] && list_files+=("$file")
done
deb822_files=()
for file in "$apt_dir"/sources.list.d/*.sources; do
  [[ -f $file ]] && deb822_files+=("$file")
done

has_deb_src() {
  local file
  for file in "${list_files[@]}"; do
    grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$file" && return 0
  done
  for file in "${deb822_files[@]}"; do
    grep -Eiq '^Types:.*[[:space:]]deb-src([[:space:]]|$)' "$file" && return 0
  done
  return 1
}

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

if has_deb_src; then
  # The entries may be older than the package lists on hand.
  if ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  fi
  exit 0
fi

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [[ -z $codename ]]; then
  echo "enable-deb-src: /etc/os-release names no release codename" >&2
  exit 1
fi

wrote=0

if ((${#deb822_files[@]})); then
  # Each enabled stanza with Types: deb is repeated with Types: deb-src and
  # only this release's suites; continuation lines (an inline Signed-By key)
  # are kept as they are.
  stanzas=$(awk -v codename="$codename" '
    function flush(   i, field, suites, n, kept, parts, s) {
      if (nlines && is_deb && enabled) {
        n = split(fields["suites"], parts, /[ \t]+/)
        kept = ""
        for (s = 1; s <= n; s++) {
          if (parts[s] == codename || index(parts[s], codename "-") == 1)
            kept = kept (kept == "" ? "" : " ") parts[s]
        }
        if (kept != "") {
          if (printed) print ""
          printed = 1
          for (i = 1; i <= nlines; i++) {
            field = tolower(names[i])
            if (field == "types") print "Types: deb-src"
            else if (field == "suites") print "Suites: " kept
            else if (field == "enabled") continue
            else print lines[i]
          }
        }
      }
      nlines = 0; is_deb = 0; enabled = 1; delete fields
    }
    BEGIN { enabled = 1 }
    FNR == 1 { flush() }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      # Continuation of the previous field.
      if (nlines) lines[nlines] = lines[nlines] "\n" $0
      next
    }
    {
      name = $0; sub(/:.*/, "", name)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      field = tolower(name)
      if (field == "types") {
        if (value ~ /(^|[ \t])deb([ \t]|$)/) is_deb = 1
      } else if (field == "enabled") {
        if (tolower(value) == "no") enabled = 0
      }
      fields[field] = value
      names[++nlines] = name
      lines[nlines] = $0
    }
    END { flush() }
  ' "${deb822_files[@]}")
  if [[ -n $stanzas ]]; then
    printf '%s\n' "$stanzas" | "${sudo_cmd[@]}" tee "$output_sources" >/dev/null
    wrote=1
  fi
fi

if ((${#list_files[@]})); then
  # One-line entries: "deb [options] URI suite components..." becomes
  # "deb-src" with the rest unchanged.
  entries=$(awk -v codename="$codename" '
    $1 != "deb" { next }
    {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite != codename && index(suite, codename "-") != 1) next
      line = $0
      sub(/^[ \t]*deb/, "deb-src", line)
      print line
    }
  ' "${list_files[@]}")
  if [[ -n $entries ]]; then
    printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$output_list" >/dev/null
    wrote=1
  fi
fi

if ((!wrote)); then
  echo "enable-deb-src: no apt source for $codename to derive a deb-src entry from" >&2
  exit 1
fi
echo "Added deb-src entries for $codename; updating the package lists"
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
