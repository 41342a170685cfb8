#!/usr/bin/env bash
# The Debian package on a real systemd: a Debian 12 root (made once per machine with mmdebstrap from this
# machine's mirror, cached under ~/.cache/zelk-agent), booted with systemd as PID 1 in a private PID and
# mount namespace on an overlay of that root. The package is installed with apt, a simulated reader's pty is
# bound in as /dev/ttyUSB9, and the checks are: the service runs as its unprivileged user, the reader
# connects, a tap reaches /polltaps, and a signed package the agent leaves is installed by the root unit.
# Exit code 77 (skipped) when the root cannot be built or namespaces are not available here.
set -uo pipefail
src=$1 build=$2
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for mount namespaces and pivot_root"
for tool in mmdebstrap unshare nsenter python3 curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-deps installs it)"
done

# The package's libraries are in the root already: apt inside has no package lists to fetch them with.
includes=systemd,systemd-sysv,dbus,util-linux,ca-certificates,libcjson1,libc-ares2,libsystemd0,libmosquitto1,libssl3,msitools,osslsigncode/bookworm-backports,libasan8,libubsan1
# The root does not change with the agent: it is made once per machine and shared by every clone (the
# overlay below keeps it unchanged). A root made for another list is made again.
cache_dir=${ZELK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelk-agent}/systemd-root
cache="$cache_dir/bookworm-$(printf '%s' "$includes" | sha256sum | cut -c1-12)"
mkdir -p "$cache_dir"
# One clone makes it at a time; another waits for it and then finds it made.
exec 9>"$cache.lock"
flock -w 1500 9 || skip "another run has been making the Debian 12 root for 25 minutes"
if [ ! -x "$cache/lib/systemd/systemd" ]; then
  mirror=$("$src/scripts/setup-deps" --print-mirror 2>/dev/null || true)
  [ -n "$mirror" ] || skip "no Debian mirror configured"
  mkdir -p "$(dirname "$cache")"
  rm -rf "$cache.partial"
  echo "building the Debian 12 root from $mirror (once; cached in $cache)"
  # osslsigncode 2.9 from backports: 2.5 of Debian 12 refuses valid MSI signatures. The sanitizer runtimes:
  # the test build (the one packaged here) is built with them.
  if ! timeout 1200 mmdebstrap --variant=apt --mode=root --format=directory \
      --include="$includes" \
      bookworm "$cache.partial" "deb $mirror bookworm main" "deb $mirror bookworm-backports main" >"$build/systemd-root.log" 2>&1; then
    rm -rf "$cache.partial"
    skip "the Debian 12 root could not be built from $mirror (see $build/systemd-root.log)"
  fi
  mv "$cache.partial" "$cache"
fi
exec 9>&-

work=$(mktemp -d)
ns_pid="" sd_pid="" sim_pid=""
cleanup() {
  # Killing the namespace's first process ends systemd and everything it runs; the namespace's mounts
  # (the overlay, proc, sys, dev, run) go with it.
  [ -z "$ns_pid" ] || kill -KILL "$ns_pid" 2>/dev/null
  [ -z "$sd_pid" ] || kill -KILL "$sd_pid" 2>/dev/null
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
  [ -z "$ns_pid" ] || wait "$ns_pid" 2>/dev/null
  [ -z "$sim_pid" ] || wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }
wait_for() {  # seconds command...: true once the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.5; done
}

deb=$(ZELK_DEB_COMPRESSION=gzip "$src/scripts/package" --build-dir "$build" --out "$work" | tail -1)
[ -f "$deb" ] || { echo "FAILED: no package"; exit 1; }
mkdir -p "$work/packages"
sh "$src/tests/update/make_packages.sh" "$work/packages" >/dev/null 2>&1 || { echo "FAILED: test packages"; exit 1; }

# The simulated reader; its pty becomes the root's /dev/ttyUSB9, group dialout as a real adapter's.
python3 "$src/tools/reader_sim/reader_sim.py" --control "$work/ctl" --label SYSTEMD-SIM >"$work/sim.out" 2>&1 &
sim_pid=$!
wait_for 20 grep -q '^CONTROL ' "$work/sim.out" || { echo "FAILED: reader simulator"; cat "$work/sim.out"; exit 1; }
pty=$(sed -n 's/^PORT //p' "$work/sim.out")
chgrp dialout "$pty" && chmod 0660 "$pty"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/root" "$work/layer"
unshare --pid --fork --kill-child --mount --propagation private -- bash -c '
  set -e
  r=$1 w=$2 cache=$3 pty=$4
  # The writable layer in memory: an overlay cannot write onto another overlay.
  mount -t tmpfs -o mode=0700 tmpfs "$w/layer"
  mkdir "$w/layer/upper" "$w/layer/work"
  mount -t overlay overlay -o "lowerdir=$cache,upperdir=$w/layer/upper,workdir=$w/layer/work" "$r"
  mount --bind "$r" "$r"
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
  for d in null zero full random urandom tty; do touch "$r/dev/$d"; mount --bind "/dev/$d" "$r/dev/$d"; done
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  mount --bind /dev/pts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  touch "$r/dev/ttyUSB9"
  mount --bind "$pty" "$r/dev/ttyUSB9"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  cd "$r"
  mkdir -p .oldroot
  pivot_root . .oldroot
  umount -l /.oldroot
  exec /lib/systemd/systemd --system --log-target=console
' _ "$work/root" "$work" "$cache" "$pty" >"$work/systemd.log" 2>&1 &
ns_pid=$!
wait_for 30 bash -c "pgrep -P $ns_pid >/dev/null" || { echo "FAILED: systemd did not start"; cat "$work/systemd.log"; exit 1; }
sd_pid=$(pgrep -P "$ns_pid" | head -1)
inside() { nsenter -t "$sd_pid" -m -p -r -w -- "$@"; }
if ! wait_for 120 bash -c "nsenter -t $sd_pid -m -p -r -w -- systemctl is-system-running 2>/dev/null | grep -qE 'running|degraded'"; then
  tail -30 "$work/systemd.log"
  skip "systemd did not come up as PID 1 in a namespace on this machine"
fi
echo "systemd runs as PID 1 of the namespace"

# Settings before the package: the reader on /dev/ttyUSB9 and a private port (the simulator's pty is no
# serial adapter, so the sandbox gets the pty class as a local drop-in).
inside mkdir -p /var/lib/ZELKAgent /etc/systemd/system/ZELKAgent.service.d /etc/zelk-agent
printf '[Service]\nDeviceAllow=char-pts rw\n' | inside sh -c 'cat > /etc/systemd/system/ZELKAgent.service.d/pty.conf'
printf '[WebServers]\nDefaultWebServer=WebServer\n[WebServer]\nPort=%s\nConfigServer=1\nTapServer=1\n[Cloud]\nDiscoveryURL=https://127.0.0.1:9\nConnTestUrl=http://127.0.0.1:9/\n[Update]\nAgentVersionURL=http://127.0.0.1:9/v.txt\nAgentInstallerURL=http://127.0.0.1:9/a.msi\nAuto=0\nTrustedCAFile=/var/lib/ZELKAgent/ca.pem\n[ZELKs]\nReader1=ZELK\n[ZELK]\nPort=/dev/ttyUSB9\nBaudRate=115200\nTapToServer=1\nTapPollTimeout=60000\n' "$port" |
  inside sh -c 'cat > /var/lib/ZELKAgent/ZELKAgent.ini'
inside sh -c 'cat > /var/lib/ZELKAgent/ca.pem' < "$work/packages/ca.pem"
inside sh -c 'cat > /root/zelk-agent.deb' < "$deb"
check "apt installs the package" inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/zelk-agent.deb
check "service active" wait_for 60 bash -c "nsenter -t $sd_pid -m -p -r -w -- systemctl is-active -q ZELKAgent.service"
main_pid=$(inside systemctl show -P MainPID ZELKAgent.service)
uid=$(inside sh -c "grep '^Uid:' /proc/$main_pid/status | cut -f2" 2>/dev/null)
check "service runs unprivileged (uid $uid)" test -n "$uid" -a "$uid" != 0
check "service in group dialout" inside sh -c "grep -q '^Groups:.*\b20\b' /proc/$main_pid/status"
echo "exposure: $(inside systemd-analyze security ZELKAgent.service 2>/dev/null | tail -1)"

# The reader connects and a tap reaches /polltaps.
check "reader connected" wait_for 60 bash -c "curl -s --max-time 2 http://127.0.0.1:$port/getconnected | grep -q '^OK,/dev/ttyUSB9'"
python3 "$src/tools/reader_sim/reader_sim_ctl.py" "$work/ctl" tap "https://zelk.example/t/SYSTEMD01" NTAG215 04A1B2C3D4E5F6 >/dev/null
check "tap reaches /polltaps" wait_for 30 bash -c "curl -s --max-time 2 http://127.0.0.1:$port/polltaps | grep -q SYSTEMD01"

# A package the agent hands over is installed by the root unit, under root's trust file.
inside mkdir -p /etc/zelk-agent/test
inside sh -c 'cat > /etc/zelk-agent/test/ca.pem' < "$work/packages/ca.pem"
printf '#!/bin/sh\ncp "$1" /root/installed.msi\n' | inside sh -c 'cat > /etc/zelk-agent/test/install.sh'
printf '[Update]\nInstallCommand=/bin/sh /etc/zelk-agent/test/install.sh %%s\nTrustedCAFile=/etc/zelk-agent/test/ca.pem\nTrustedSigner=%s\n' \
  "$(openssl x509 -in "$work/packages/publisher.pem" -noout -fingerprint -sha256 | cut -d= -f2)" |
  inside sh -c 'cat > /etc/zelk-agent/update.conf'
# The agent's own download: served from this machine, checked by the agent, left for the root unit.
mkdir -p "$work/site"
cp "$work/packages/signed.msi" "$work/site/ZELKAgent.msi"
echo "Version 9.0.0.0" > "$work/site/ZELKAgent.txt"
mkfifo "$work/site.in"
python3 "$src/tests/update/download_site.py" "$work/site" "$work/site.requests" <"$work/site.in" >"$work/site.out" 2>&1 &
site_pid=$!
exec 9>"$work/site.in"  # the site ends when this closes
wait_for 20 grep -q '^PORT ' "$work/site.out" || fail "download site did not start"
site_port=$(sed -n 's/^PORT //p' "$work/site.out")
inside sh -c "sed -i -e 's|^AgentInstallerURL=.*|AgentInstallerURL=http://127.0.0.1:$site_port/ZELKAgent.msi|' \
  -e 's|^AgentVersionURL=.*|AgentVersionURL=http://127.0.0.1:$site_port/ZELKAgent.txt|' /var/lib/ZELKAgent/ZELKAgent.ini"
wait_for 10 curl -sf -o /dev/null "http://127.0.0.1:$site_port/ZELKAgent.txt"
curl -s --max-time 120 "http://127.0.0.1:$port/update_now" >/dev/null
check "root unit installed the package" wait_for 120 bash -c "nsenter -t $sd_pid -m -p -r -w -- cmp -s /root/installed.msi /dev/stdin < '$work/packages/signed.msi'"
check "package folder emptied" wait_for 30 bash -c "[ -z \"\$(nsenter -t $sd_pid -m -p -r -w -- ls -A /var/lib/private/ZELKAgent/install 2>/dev/null)\" ]"
echo "download site requests: $(tr '\n' ' ' < "$work/site.requests" 2>/dev/null)"
exec 9>&-
kill "$site_pid" 2>/dev/null; wait "$site_pid" 2>/dev/null
inside journalctl -u ZELKAgent.service --no-pager 2>/dev/null | grep -E "Saving update|handed|not verified|trusted signer" | tail -4
inside journalctl -u ZELKAgent-update.service --no-pager 2>/dev/null | tail -8

if [ "$failures" != 0 ]; then
  echo "--- agent journal"; inside journalctl -u ZELKAgent.service --no-pager 2>/dev/null | tail -30
fi
if [ "$failures" = 0 ]; then echo "systemd service: all checks passed"; else echo "systemd service: $failures checks failed"; fi
[ "$failures" = 0 ]
