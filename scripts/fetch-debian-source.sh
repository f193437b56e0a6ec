#!/usr/bin/env bash
# Usage: fetch-debian-source.sh PACKAGE[=VERSION] DEST
#
# Puts Debian's source package PACKAGE, with Debian's patches applied, into
# the directory DEST (replaced when it exists). apt verifies what it fetches
# against the signed package lists, so the source is exactly the one Debian
# builds its binary packages from. Needs deb-src entries (see
# enable-deb-src.sh, run by install-deps.sh) and dpkg-dev.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 PACKAGE[=VERSION] DEST" >&2
  exit 2
fi
spec=$1
dest=$2
package=${spec%%=*}

if ! command -v dpkg-source >/dev/null; then
  echo "$0: dpkg-source is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
if ! apt-cache showsrc --only-source "$package" 2>/dev/null | grep '^Package:' >/dev/null; then
  echo "$0: apt knows no source package $package; run scripts/install-deps.sh," \
    "which adds deb-src entries" >&2
  exit 1
fi

dest=$(realpath -m "$dest")
mkdir -p "$(dirname "$dest")"
# Unpacked beside DEST, so that the final rename stays on one file system.
work=$(mktemp -d "$dest.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --only-source "$spec")

unpacked=()
for entry in "$work"/*/; do
  unpacked+=("${entry%/}")
done
if ((${#unpacked[@]} != 1)); then
  echo "$0: expected one unpacked source tree for $spec, found ${#unpacked[@]}" >&2
  exit 1
fi
rm -rf "$dest"
mv "${unpacked[0]}" "$dest"
