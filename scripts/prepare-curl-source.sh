#!/usr/bin/env bash
# Usage: prepare-curl-source.sh SOURCE_DIR
#
# Turns the tree of Debian's curl source package into the one Debian builds
# its OpenSSL flavour (libcurl4) from, the way debian/rules does: the last
# two patches of the series rename the library for the GnuTLS and NSS
# flavours, so they are taken back off, and the build system is regenerated
# because Debian's patches change configure.ac and Makefile.am.
# Safe to run again on a tree it has already prepared.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
cd "$1"

for flavour_patch in 99_nss.patch 90_gnutls.patch; do
  patch_file=debian/patches/$flavour_patch
  done_marker=.reverted-$flavour_patch
  [[ -e $done_marker ]] && continue
  if [[ ! -f $patch_file ]]; then
    echo "$0: $patch_file is missing; is this Debian's curl source?" >&2
    exit 1
  fi
  patch -R -p1 -s -f --no-backup-if-mismatch -i "$patch_file"
  touch "$done_marker"
done

# debian/rules runs ./buildconf, which is autoreconf -fi.
autoreconf -fi
