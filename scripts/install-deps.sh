#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need,
# asking apt only when one of them is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcurl4-openssl-dev zlib1g-dev libgtest-dev
  unzip zip perl binutils minisign
  nginx openssl python3 procps strace
  tinyproxy  # tests/integration/test_name_resolution.py: proxies by host name
  # tests/integration/test_web_servers.py: the servers and caching,
  # authenticating proxies of the real Internet.
  squid apache2 lighttpd
  busybox-static  # tests/integration/test_foreign_root.py: a root with BusyBox alone
  mandoc lintian  # the manual pages' and the Debian package's checks
  # The static installer's own libcurl: fetching Debian's source package,
  # building it, and the static archives it is linked with.
  dpkg-dev autoconf automake libtool xz-utils
  libssl-dev libnghttp2-dev libc-ares-dev
  clang libclang-rt-14-dev llvm  # scripts/fuzz.sh: libFuzzer and the symbolizer
  clang-tidy cppcheck  # scripts/analyse.sh
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # The tests start the web servers and proxies they need, on ports of their
  # own; the packages must not start system services (nginx, apache2 and
  # lighttpd would all want port 80). policy-rc.d is how Debian's
  # maintainer scripts are told so; one the machine has is left alone.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# libcurl is built from Debian's source package, which needs deb-src entries.
"$(dirname "$0")/enable-deb-src.sh"
