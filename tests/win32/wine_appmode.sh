#!/usr/bin/env bash
# zelk_agent.exe appmode under Wine with COM7 mapped (dosdevices) to the reader simulator's pseudo-terminal:
# bring-up, a tap polled with curl, "q" on the console ends it cleanly.
source "$(dirname "$0")/wine_common.sh"

com=com7
start_reader_sim "WINE-READER-1" "$com"

port=$(free_port)
write_agent_ini "$port" "TapServer=1" <<INI
[ZELKs]
Reader1=ZELK
[ZELK]
Port=COM7
BaudRate=115200
TapToServer=1
TapPollTimeout=60000
INI

start_appmode
log=$agent_log
grep -q "OS: .*Windows" "$log" || { cat "$log"; fail "no Windows OS line"; }
grep -q "Version: 1\.0\.0\.0" "$log" || { cat "$log"; fail "no version line from the version resource"; }
pass "agent started: $(grep -m1 'OS: ' "$log")"
wait_for "curl -s --max-time 2 http://127.0.0.1:$port/status >/dev/null 2>&1" 60 || { cat "$log"; fail "web server not answering"; }
# Bring-up reads the reader's identity over the mapped COM port.
wait_for "grep -q 'WINE-READER-1' '$log'" 60 || { cat "$log"; fail "reader not brought up over $com"; }
pass "reader brought up over $com"

sim_tap "https://zelk.example/t/WINE0001" NTAG215 04A1B2C3D4E5F6
polled=""
wait_for 'polled=$(curl -s --max-time 5 http://127.0.0.1:$port/polltap); [[ "$polled" == *WINE0001* ]]' 60 \
  || { cat "$log"; echo "last poll: $polled"; fail "tap not delivered to /polltap"; }
pass "tap polled with curl"

printf 'Q' >&7  # upper case does not stop the agent
sleep 1.5
kill -0 "$agent_pid" 2>/dev/null || fail "upper-case Q stopped the agent"
stop_appmode
pass "q stopped the agent cleanly"
