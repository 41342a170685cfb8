# Shared by the Wine test scripts: the prefix, the agent's data folder inside it, helpers.
# Sourced with ZELK_WIN_BUILD (the Windows build tree) and ZELK_SOURCE_DIR set.
set -euo pipefail
src=${ZELK_SOURCE_DIR:?}
win_build=${ZELK_WIN_BUILD:?}
wine_run="$src/tests/win32/wine-run"
export ZELK_WINEPREFIX=${ZELK_WINEPREFIX:-$win_build/wineprefix}
prefix=$ZELK_WINEPREFIX
agent_exe="$win_build/zelk_agent/app/zelk_agent.exe"
data_dir="$prefix/drive_c/ProgramData/ZELKAgent"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-wine-XXXXXX")
cleanup_steps=()
on_exit() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[$i]}" || true; done
  rm -rf "$work"
}
trap on_exit EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
# Waits up to $2 seconds (default 30) for the command in $1 to succeed.
wait_for() {
  local deadline=$(( $(date +%s) + ${2:-30} ))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
# Starts the reader simulator with label $1 and maps COM port $2 (e.g. com7) of the prefix to it.
start_reader_sim() {
  local label=$1 com=$2
  sim_out="$work/sim.out"
  python3 "$src/tools/reader_sim/reader_sim.py" --link "$work/port" --control "$work/ctl" --label "$label" \
    > "$sim_out" 2>&1 &
  local pid=$!
  cleanup_steps+=("kill $pid; wait $pid 2>/dev/null")
  wait_for "grep -q '^CONTROL ' '$sim_out'" 20 || fail "reader simulator did not start"
  ln -sfn "$work/port" "$prefix/dosdevices/$com"
  cleanup_steps+=("rm -f '$prefix/dosdevices/$com'")
}
sim_tap() { python3 "$src/tools/reader_sim/reader_sim_ctl.py" "$work/ctl" tap "$@" >/dev/null; }
# The agent's settings with its web server on port $1 (more of its lines in $2), every remote URL dead;
# more sections on stdin.
write_agent_ini() {
  mkdir -p "$data_dir"
  {
    cat <<INI
[WebServers]
DefaultWebServer=WebServer
[WebServer]
Port=$1
ConfigServer=1${2:+
$2}
[Cloud]
DiscoveryURL=https://127.0.0.1:9
ConnTestUrl=http://127.0.0.1:9/
[Update]
AgentVersionURL=http://127.0.0.1:9/ZELKAgent.txt
AgentInstallerURL=http://127.0.0.1:9/ZELKAgent.msi
INI
    cat
  } > "$data_dir/ZELKAgent.ini"
}
# zelk_agent.exe appmode in the background (agent_pid), output in agent_log, its console a FIFO on fd 7.
start_appmode() {
  mkfifo "$work/keys"
  agent_log="$work/agent.log"
  "$wine_run" "$agent_exe" appmode < "$work/keys" > "$agent_log" 2>&1 &
  agent_pid=$!
  exec 7>"$work/keys"  # the console stays open until "q" is typed
  cleanup_steps+=("kill $agent_pid 2>/dev/null")
  wait_for "grep -q 'OS: ' '$agent_log'" 60 || { cat "$agent_log"; fail "agent did not start"; }
}
# "q" on the console; the agent ends cleanly within 20 s.
stop_appmode() {
  printf 'q' >&7
  exec 7>&-
  wait_for "! kill -0 $agent_pid 2>/dev/null" 20 || { cat "$agent_log"; fail "agent did not stop on q within 20 s"; }
  wait "$agent_pid" || fail "agent exit code $?"
  grep -q "All servers stopped" "$agent_log" || { cat "$agent_log"; fail "no clean tear-down"; }
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The prefix is created on first use; the data folder starts empty for every test.
"$wine_run" cmd.exe /c exit 0 >/dev/null 2>&1 || true
rm -rf "$data_dir"
