#!/usr/bin/env bash
# The Debian package: its contents and dependencies, lintian, the unit (the one `zelk_agent start` writes,
# checked by systemd-analyze), and install, remove and purge with dpkg into a private root. dpkg runs the
# maintainer scripts there without chroot and with DPKG_ROOT set, so nothing of this machine is touched.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

deb=$(ZELK_DEB_COMPRESSION=gzip "$src/scripts/package" --build-dir "$build" --out "$work" | tail -1)
[ -f "$deb" ] || { echo "FAILED: scripts/package printed no package path ($deb)"; exit 1; }
check "package named by its version and architecture" \
  test "$(basename "$deb")" = "zelk-agent_$(sed -n 's/^project(zelk_agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")_$(dpkg --print-architecture).deb"

# Contents.
contents=$(dpkg-deb -c "$deb")
for entry in "-rwxr-xr-x root/root .* ./usr/lib/zelk-agent/zelk_agent$" \
             "-rwxr-xr-x root/root .* ./usr/lib/zelk-agent/ZELKAgentLauncher$" \
             "-rw-r--r-- root/root .* ./usr/lib/zelk-agent/config_ui/index.html$" \
             "-rw-r--r-- root/root .* ./lib/systemd/system/ZELKAgent.service$" \
             "-rw-r--r-- root/root .* ./lib/systemd/system/ZELKAgent-update.service$" \
             "-rw-r--r-- root/root .* ./lib/systemd/system/ZELKAgent-update.path$" \
             "-rw-r--r-- root/root .* ./etc/zelk-agent/update.conf$" \
             " ./usr/bin/zelk_agent -> ../lib/zelk-agent/zelk_agent$" \
             " ./usr/bin/ZELKAgentLauncher -> ../lib/zelk-agent/ZELKAgentLauncher$" \
             " ./usr/share/doc/zelk-agent/copyright$"; do
  check "contains $entry" grep -qE -- "$entry" <<<"$contents"
done
check "no data folder shipped (made at install, removed at purge)" bash -c '! grep -q "var/lib" <<<"$1"' _ "$contents"

# Dependencies: the libraries the programs link, each a package this machine has installed.
depends=$(dpkg-deb -f "$deb" Depends)
for p in libc6 libcjson1 libsystemd0 ca-certificates; do
  check "depends on $p" grep -qE "(^|, )$p( |,|$)" <<<"$depends"
done
# Debian 12 has no Mbed TLS 3.6: the package carries its own.
check "no Mbed TLS package needed" bash -c '! grep -q libmbed <<<"$1"' _ "$depends"
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/ //g' | sed '/^$/d' | sort -u)

# lintian: no errors (warnings are printed).
if command -v lintian >/dev/null; then
  lint=$(lintian --no-cfg "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  [ -z "$lint" ] || echo "$lint"
  check "lintian reports no errors" bash -c '! grep -q "^E:" <<<"$1"' _ "$lint"
else
  fail "lintian is not installed (scripts/setup-deps installs it)"
fi

# The packaged unit is the one `zelk_agent start` writes, with the installed path.
mkdir -p "$work/bin" "$work/units" "$work/pd"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
PATH="$work/bin:$PATH" ZELK_SYSTEMD_UNIT_DIR="$work/units" ProgramData="$work/pd" \
  "$build/zelk_agent/app/zelk_agent" start >/dev/null
packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/ZELKAgent.service)
check "unit equals the one zelk_agent start writes" \
  test "$(grep -v '^ExecStart=' <<<"$packaged")" = "$(grep -v '^ExecStart=' "$work/units/ZELKAgent.service")"
check "unit starts the installed agent" grep -qx 'ExecStart=/usr/lib/zelk-agent/zelk_agent' <<<"$packaged"
check "unit has the watchdog" grep -qx 'WatchdogSec=30' <<<"$packaged"

# Install into a private root. Its dpkg database knows the dependencies as this machine has them, so
# dpkg checks them for real.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: > "$root/var/lib/dpkg/available"
for n in $names; do
  # With packages of a second architecture installed, the bare name is ambiguous: ask for ours first.
  if dpkg-query -s "$n:$(dpkg --print-architecture)" >/dev/null 2>&1; then
    dpkg-query -s "$n:$(dpkg --print-architecture)"
    echo
    : > "$root/var/lib/dpkg/info/$n:$(dpkg --print-architecture).list"
  elif dpkg-query -s "$n" >/dev/null 2>&1; then
    dpkg-query -s "$n"
    echo
    # Their files are this machine's, not the private root's: empty file lists.
    : > "$root/var/lib/dpkg/info/$n.list"
    : > "$root/var/lib/dpkg/info/$n:$(dpkg --print-architecture).list"
  fi
done > "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }
check "dpkg installs it" dpkg_root -i "$deb"
check "installed and configured" bash -c 'dpkg --root="$1" -s zelk-agent | grep -qx "Status: install ok installed"' _ "$root"
check "data folder made with mode 0700" test "$(stat -c %a "$root/var/lib/ZELKAgent" 2>/dev/null)" = 700
check "/usr/bin/zelk_agent resolves to the program" test -x "$root/usr/bin/zelk_agent"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, its program taken from the private root.
  sed "s|^ExecStart=|ExecStart=$root|" "$root/lib/systemd/system/ZELKAgent.service" > "$work/ZELKAgent.service"
  verify=$(systemd-analyze verify "$work/ZELKAgent.service" 2>&1) || true
  [ -z "$verify" ] || echo "$verify"
  check "systemd-analyze verify finds nothing to say" test -z "$verify"
else
  echo "systemd-analyze is not available: unit not verified"
fi

# The installed agent, started through /usr/bin, finds its web UI beside its real path.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/pd/ZELKAgent"
printf '[WebServer]\nPort=%s\nConfigServer=1\n[Update]\nAgentVersionURL=http://127.0.0.1:9/v.txt\nAgentInstallerURL=http://127.0.0.1:9/a.msi\n' \
  "$port" > "$work/pd/ZELKAgent/ZELKAgent.ini"
ProgramData="$work/pd" "$root/usr/bin/zelk_agent" appmode < <(sleep 60) > "$work/agent.out" 2>&1 &
agent_pid=$!
page=""
for _ in $(seq 1 100); do
  page=$(curl -s --max-time 2 "http://127.0.0.1:$port/" || true)
  [ -z "$page" ] || break
  sleep 0.1
done
check "installed agent serves its web UI" grep -q "<html" <<<"$page"
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

# Remove keeps the data, purge takes it.
echo "[WebServer]" > "$root/var/lib/ZELKAgent/ZELKAgent.ini"
check "dpkg removes it" dpkg_root -r zelk-agent
check "programs gone after remove" test ! -e "$root/usr/lib/zelk-agent/zelk_agent" -a ! -L "$root/usr/bin/zelk_agent"
check "data kept after remove" test -f "$root/var/lib/ZELKAgent/ZELKAgent.ini"
check "dpkg purges it" dpkg_root -P zelk-agent
check "data gone after purge" test ! -e "$root/var/lib/ZELKAgent"

if [ "$failures" = 0 ]; then echo "debian package: all checks passed"; else echo "debian package: $failures checks failed"; fi
[ "$failures" = 0 ]
