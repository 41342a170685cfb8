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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The prefix is created on first use; the data folder starts empty for every test.
"$wine_run" cmd.exe /c exit 0 >/dev/null 2>&1 || true
rm -rf "$data_dir"
