#!/usr/bin/env bash
# A whole installation against a local server, with no outside network:
# builds the programs, makes a sample application package and install agent,
# serves the agent from nginx on 127.0.0.1, packs an installer and runs it
# twice with a fresh HOME. Cleans up after itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# The build's own output is for whoever debugs the build: it goes to a log,
# and only a failed build shows its end here.
mkdir -p "$top/build"
build_log=$top/build/demo-build.log
echo "Building the programs (the first build takes a few minutes); its output goes to $build_log"
if ! VX_BUILD_TARGETS="bootstrap-installer pack-installer" "$top/scripts/build.sh" "$top/build" \
    >"$build_log" 2>&1; then
  echo "The build failed; the end of $build_log:" >&2
  tail -n 30 "$build_log" >&2
  exit 1
fi

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1,localhost

work=$(mktemp -d /tmp/vx-demo.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The application package: itself a ZIP archive.
mkdir -p "$work/app/bin" "$work/www" "$work/agent" "$work/home"
echo "Hello from the sample application." > "$work/app/README.txt"
printf '#!/bin/sh\necho hello\n' > "$work/app/bin/hello"
chmod +x "$work/app/bin/hello"
(cd "$work/app" && zip -qr "$work/bundle.zip" .)

# The install agent archive, with its entry script `install` at the top,
# signed with the vendor's minisign key (made here without a password).
cp "$top/demo/install" "$work/agent/install"
(cd "$work/agent" && zip -q "$work/www/InstallAgent.zip" install)
minisign -G -W -p "$work/vendor.pub" -s "$work/vendor.key" >/dev/null
minisign -S -s "$work/vendor.key" -m "$work/www/InstallAgent.zip" \
  -t "demo install agent" >/dev/null
echo "Signed the install agent: $(ls "$work/www" | tr '\n' ' ')"

"$top/tests/servers/nginx_server.py" --root "$work/www" \
  --access-log "$work/access.log" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[[ -n $port ]] || { echo "nginx did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/InstallAgent.zip"
echo "Serving the install agent at $url"

"$top/build/pack-installer" --bundle "$work/bundle.zip" --url "$url" \
  --agent-public-key "$work/vendor.pub" --output "$work/installer"
echo "Packed $(stat -c %s "$work/installer")-byte installer $work/installer"

count() { grep -c "^$1 " "$work/access.log" || true; }
run() {
  local label=$1 target=$2 status=0
  echo "$label: HOME=$work/home installer --target $target"
  HOME="$work/home" "$work/installer" --target "$target" || status=$?
  sleep 0.2
  echo "  exit status $status; server saw $(count HEAD) HEAD and $(count GET) GET requests" \
    "(archive and signature) so far"
  return "$status"
}
run "First run (downloads the agent)" "$work/target1"
run "Second run (reuses the cached agent)" "$work/target2"
cache="$work/home/.vexora/app_installer_cache/Q7734c/hostx64"
echo "Cached agent: $(ls "$cache/installagent"); validate string: $(cat "$cache/.validatestring" | tr -d '\r')"
echo "Installed: $(cd "$work/target2" && find . -type f | sort | tr '\n' ' ')"
echo "Demo finished; cleaning up."
