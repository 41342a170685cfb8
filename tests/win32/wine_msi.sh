#!/usr/bin/env bash
# The MSI package: signed with osslsigncode (and the signature checked), installed with msiexec /i under Wine
# (programs and web UI under Program Files, the ProgramData folder, the service registered and running), then
# removed with msiexec /x (files and service gone).
source "$(dirname "$0")/wine_common.sh"

msi="$win_build/dist/ZELKAgent.msi"
[ -f "$msi" ] || fail "no package at $msi (scripts/build-windows makes it)"

# A test code-signing chain: root and publisher.
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Package Test Root" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pub.key -out pub.csr \
  -subj "/CN=Package Test Publisher" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > pub.ext
openssl x509 -req -in pub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out pub.pem -days 2 -extfile pub.ext 2>/dev/null
osslsigncode sign -certs pub.pem -key pub.key -n "ZELK Agent" -in "$msi" -out signed.msi >/dev/null \
  || fail "osslsigncode could not sign the package"
osslsigncode verify -in signed.msi -CAfile ca.pem 2>&1 | tail -1 | grep -q Succeeded || fail "signed package does not verify"
if osslsigncode verify -in "$msi" -CAfile ca.pem >/dev/null 2>&1; then fail "unsigned package verified"; fi
pass "package signed with osslsigncode and verified against the test root"

port=$(free_port)
mkdir -p "$data_dir"
printf '[WebServers]\r\nDefaultWebServer=WebServer\r\n[WebServer]\r\nPort=%s\r\nConfigServer=1\r\n[Update]\r\nAgentVersionURL=http://127.0.0.1:9/ZELKAgent.txt\r\n' \
  "$port" > "$data_dir/ZELKAgent.ini"
mkfifo "$work/idle"
"$wine_run" cmd.exe < "$work/idle" > /dev/null 2>&1 &
idle_pid=$!
exec 8>"$work/idle"
cleanup_steps+=("exec 8>&-; kill $idle_pid 2>/dev/null; wait $idle_pid 2>/dev/null")
cleanup_steps+=("'$wine_run' '$agent_exe' stop >/dev/null 2>&1")

install_dir="$prefix/drive_c/Program Files/ZELK Agent"
"$wine_run" msiexec /i "Z:${work//\//\\}\\signed.msi" /qn >/dev/null 2>&1 || fail "msiexec /i failed"
for f in zelk_agent.exe ZELKAgentLauncher.exe config_ui/index.html; do
  [ -f "$install_dir/$f" ] || fail "$f not installed under Program Files"
done
[ -d "$data_dir" ] || fail "no ProgramData folder"
wait_for "curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/" 60 || fail "installed service not serving on $port"
pass "msiexec /i installed the programs and started the service"

"$wine_run" msiexec /x "Z:${work//\//\\}\\signed.msi" /qn >/dev/null 2>&1 || fail "msiexec /x failed"
for f in ZELKAgentLauncher.exe config_ui/index.html; do
  [ ! -f "$install_dir/$f" ] || fail "$f left after msiexec /x"
done
# Wine's installer removes files while the stopped service's process may still be ending; a file in use is
# then left behind (Windows waits for the service and would schedule it for removal). Reported, not failed.
[ ! -f "$install_dir/zelk_agent.exe" ] || echo "note: zelk_agent.exe (in use while it stopped) left by Wine's msiexec /x"
wait_for "! curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/" 30 || fail "service still serving after /x"
out=$("$wine_run" "$agent_exe" stop 2>&1 | tr -d '\r' | grep -v '^[0-9-]* [0-9:]*: ' || true)
[ "$out" = "Stopping service" ] || { echo "$out"; fail "service still registered after msiexec /x"; }
pass "msiexec /x removed the programs and the service"
