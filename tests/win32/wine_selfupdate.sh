#!/usr/bin/env bash
# Self-update of zelk_agent.exe under Wine: an unsigned and a tampered package from the download site are
# refused by the platform's trust check (WinVerifyTrust) and msiexec is never started.
source "$(dirname "$0")/wine_common.sh"

mkdir -p "$work/pk" "$work/site"
sh "$src/tests/update/make_packages.sh" "$work/pk" >/dev/null 2>&1 || fail "test packages could not be made"
echo "Version 9.9.9.9" > "$work/site/ZELKAgent.txt"
mkfifo "$work/site_in"
python3 "$src/tests/update/download_site.py" "$work/site" "$work/requests" < "$work/site_in" > "$work/site.out" 2>&1 &
site_pid=$!
exec 6>"$work/site_in"
cleanup_steps+=("exec 6>&-; kill $site_pid 2>/dev/null; wait $site_pid 2>/dev/null")
wait_for "grep -q '^PORT ' '$work/site.out'" 20 || fail "download site did not start"
site="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/site.out")"

port=$(free_port)
mkdir -p "$data_dir"
cat > "$data_dir/ZELKAgent.ini" <<INI
[WebServers]
DefaultWebServer=WebServer
[WebServer]
Port=$port
ConfigServer=1
[ZELKs]
1=Nobody
[Update]
AgentVersionURL=$site/ZELKAgent.txt
AgentInstallerURL=$site/ZELKAgent.msi
Auto=0
INI
mkfifo "$work/keys"
log="$work/agent.log"
"$wine_run" "$agent_exe" appmode < "$work/keys" > "$log" 2>&1 &
agent_pid=$!
exec 7>"$work/keys"
cleanup_steps+=("exec 7>&-; kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null")
wait_for "curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/" 60 || { cat "$log"; fail "agent not serving"; }

refusals=0
for kind in unsigned tampered; do
  cp "$work/pk/$kind.msi" "$work/site/ZELKAgent.msi"
  : > "$work/requests"
  reply=$(curl -s --max-time 120 "http://127.0.0.1:$port/update_now/")
  grep -q "/ZELKAgent.msi" "$work/requests" || { cat "$log"; echo "$reply"; fail "$kind package not downloaded"; }
  refusals=$((refusals + 1))
  # The log is written by its own thread: the line may follow the reply by a moment.
  wait_for "[ \"\$(grep -c 'Code signature of .* not verified' '$log')\" = $refusals ]" 20 || { cat "$log"; fail "$kind package not refused"; }
  line=$(grep "Code signature of .* not verified" "$log" | tail -1)
  pass "$kind package refused: ${line#*: }"
done
grep -q "Execute" "$log" && { cat "$log"; fail "an installer was started"; }
state=$(tr -d '\r' < "$data_dir/state/agent-state.ini")
grep -qi "NewVer=9.9.9.9" <<<"$state" || fail "the refused version is no longer on offer"
grep -qi "^\[ZELKAgent.msi\]" <<<"$state" && fail "a digest was recorded for a refused package"
printf 'q' >&7
wait_for "! kill -0 $agent_pid 2>/dev/null" 30 || fail "agent did not stop"
pass "no installer started, the offer kept, no digest recorded"
