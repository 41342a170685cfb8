#!/usr/bin/env bash
# zelk_agent.exe start / stop against Wine's service manager: the printed messages, the service running
# its web server, the stop report, and the removal of the service.
source "$(dirname "$0")/wine_common.sh"

port=$(free_port)
write_agent_ini "$port" <<INI
[Log]
FileName=C:\\ProgramData\\ZELKAgent\\agent.log
INI
log="$data_dir/agent.log"
# Wine ends the prefix's services once no ordinary program runs in it: a console idles for the whole test.
mkfifo "$work/idle"
"$wine_run" cmd.exe < "$work/idle" > /dev/null 2>&1 &
idle_pid=$!
exec 8>"$work/idle"
cleanup_steps+=("exec 8>&-; kill $idle_pid 2>/dev/null; wait $idle_pid 2>/dev/null")
# Whatever happens, the service does not outlive the test.
cleanup_steps+=("'$wine_run' '$agent_exe' stop >/dev/null 2>&1")

expect_lines() {  # output, then the expected lines in order
  local out=$1; shift
  local got
  got=$(tr -d '\r' <<<"$out" | grep -v '^[0-9-]* [0-9:]*: ' || true)
  local want
  want=$(printf '%s\n' "$@")
  [ "$got" = "$want" ] || { echo "expected:"; echo "$want"; echo "got:"; echo "$got"; return 1; }
}

out=$("$wine_run" "$agent_exe" start 2>&1)
expect_lines "$out" "Starting service" "Creating service" "Starting service" || fail "start messages"
wait_for "curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/" 60 || { cat "$log"; fail "service not serving"; }
wait_for "grep -q 'Service main entry' '$log'" 20 || fail "no service main entry in the log"
pass "start installed and started the service; it serves on $port"

# A second start finds the service installed and starts it again (already running: nothing changes).
out=$("$wine_run" "$agent_exe" start 2>&1)
expect_lines "$out" "Starting service" "Creating service" "Starting service" || fail "second start messages"

out=$("$wine_run" "$agent_exe" stop 2>&1)
expect_lines "$out" "Stopping service" "Requesting service stop" "Sevice stopped" || fail "stop messages"
wait_for "! curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/" 30 || fail "server still answering after stop"
# (No "Service main exit" is looked for: once STOPPED is reported the dispatcher returns and the process may
# end before that last line, on Windows as under Wine.)
wait_for "grep -q 'All servers stopped' '$log'" 30 || { cat "$log"; fail "no clean tear-down"; }
grep -q "Service stop requested" "$log" || fail "no stop request in the log"
pass "stop stopped the service with a clean tear-down"

# The service is gone: stop finds nothing to stop and says only the first line.
out=$("$wine_run" "$agent_exe" stop 2>&1)
expect_lines "$out" "Stopping service" || fail "stop of a removed service"
# appmode and stop together: only the stop runs.
out=$("$wine_run" "$agent_exe" appmode stop 2>&1)
expect_lines "$out" "Stopping service" || fail "appmode with stop ran the agent"
# Started from a console without a word, the dispatcher fails: exit code 0, nothing served.
"$wine_run" "$agent_exe" </dev/null >/dev/null 2>&1 || fail "plain start from a console did not exit 0"
pass "removed service, appmode+stop and a console start behave"
