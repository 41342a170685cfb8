#!/usr/bin/env bash
# zelk_agent.exe appmode under Wine with COM7 mapped (dosdevices) to the reader simulator's pseudo-terminal:
# bring-up, a tap polled with curl, "q" on the console ends it cleanly.
source "$(dirname "$0")/wine_common.sh"

sim_out="$work/sim.out"
python3 "$src/tools/reader_sim/reader_sim.py" --link "$work/port" --control "$work/ctl" --label "WINE-READER-1" \
  > "$sim_out" 2>&1 &
sim_pid=$!
cleanup_steps+=("kill $sim_pid; wait $sim_pid 2>/dev/null")
wait_for "grep -q '^CONTROL ' '$sim_out'" 20 || fail "reader simulator did not start"
com=com7
ln -sfn "$work/port" "$prefix/dosdevices/$com"
cleanup_steps+=("rm -f '$prefix/dosdevices/$com'")

port=$(free_port)
mkdir -p "$data_dir"
cat > "$data_dir/ZELKAgent.ini" <<INI
[WebServers]
DefaultWebServer=WebServer
[WebServer]
Port=$port
ConfigServer=1
TapServer=1
[Cloud]
DiscoveryURL=https://127.0.0.1:9
ConnTestUrl=http://127.0.0.1:9/
[Update]
AgentVersionURL=http://127.0.0.1:9/ZELKAgent.txt
AgentInstallerURL=http://127.0.0.1:9/ZELKAgent.msi
[ZELKs]
Reader1=ZELK
[ZELK]
Port=COM7
BaudRate=115200
TapToServer=1
TapPollTimeout=60000
INI

mkfifo "$work/keys"
log="$work/agent.log"
"$wine_run" "$agent_exe" appmode < "$work/keys" > "$log" 2>&1 &
agent_pid=$!
exec 7>"$work/keys"  # the console stays open until "q" is typed
cleanup_steps+=("kill $agent_pid 2>/dev/null")

wait_for "grep -q 'OS: ' '$log'" 60 || { cat "$log"; fail "agent did not start"; }
grep -q "OS: .*Windows" "$log" || { cat "$log"; fail "no Windows OS line"; }
grep -q "Version: 1\.0\.0\.0" "$log" || { cat "$log"; fail "no version line from the version resource"; }
pass "agent started: $(grep -m1 'OS: ' "$log")"
wait_for "curl -s --max-time 2 http://127.0.0.1:$port/status >/dev/null 2>&1" 60 || { cat "$log"; fail "web server not answering"; }
# Bring-up reads the reader's identity over the mapped COM port.
wait_for "grep -q 'WINE-READER-1' '$log'" 60 || { cat "$log"; fail "reader not brought up over $com"; }
pass "reader brought up over $com"

python3 "$src/tools/reader_sim/reader_sim_ctl.py" "$work/ctl" tap "https://zelk.example/t/WINE0001" NTAG215 04A1B2C3D4E5F6 >/dev/null
polled=""
wait_for 'polled=$(curl -s --max-time 5 http://127.0.0.1:$port/polltap); [[ "$polled" == *WINE0001* ]]' 60 \
  || { cat "$log"; echo "last poll: $polled"; fail "tap not delivered to /polltap"; }
pass "tap polled with curl"

printf 'Q' >&7  # upper case does not stop the agent
sleep 1.5
kill -0 "$agent_pid" 2>/dev/null || fail "upper-case Q stopped the agent"
printf 'q' >&7
exec 7>&-
ended=0
for _ in $(seq 1 100); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then ended=1; break; fi
  sleep 0.2
done
[ "$ended" = 1 ] || { cat "$log"; fail "agent did not stop on q within 20 s"; }
wait "$agent_pid" || fail "agent exit code $?"
grep -q "All servers stopped" "$log" || { cat "$log"; fail "no clean tear-down"; }
pass "q stopped the agent cleanly"
