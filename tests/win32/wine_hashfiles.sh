#!/usr/bin/env bash
# zelk_agent.exe hashfiles under Wine: digests recorded under C:\ProgramData\ZELKAgent by base name; an
# empty file is refused and the next path still processed.
source "$(dirname "$0")/wine_common.sh"

mkdir -p "$data_dir" "$work/x"
printf 'first file' > "$work/a.bin"
: > "$work/empty.bin"
printf 'second file' > "$work/x/b.bin"
win_path() { echo "Z:${1//\//\\}"; }
out=$("$wine_run" "$agent_exe" hashfiles "$(win_path "$work/a.bin")" "$(win_path "$work/empty.bin")" \
  "$(win_path "$work/x/b.bin")" 2>&1)
echo "$out"
state="$data_dir/state/agent-state.ini"
[ -f "$state" ] || fail "no state file under C:\\ProgramData\\ZELKAgent\\state"
a_hash=$(printf 'first file' | sha256sum | cut -c1-64)
b_hash=$(printf 'second file' | sha256sum | cut -c1-64)
tr -d '\r' < "$state" | grep -A1 -i '^\[a.bin\]' | grep -qi "hash=$a_hash" || { cat "$state"; fail "a.bin digest"; }
tr -d '\r' < "$state" | grep -A1 -i '^\[b.bin\]' | grep -qi "hash=$b_hash" || { cat "$state"; fail "b.bin digest"; }
grep -qi '^\[empty.bin\]' "$state" && fail "an empty file was recorded"
grep -q "Failed to hash file \"$(win_path "$work/empty.bin" | sed 's/\\/\\\\/g')\"" <<<"$out" || fail "no refusal of the empty file"
pass "hashfiles recorded a.bin and b.bin by base name under C:\\ProgramData\\ZELKAgent"
