#!/usr/bin/env bash
# Short libFuzzer runs of the OSDP component: run_fuzz.sh BUILD_DIR SECONDS (each target gets SECONDS).
# BUILD_DIR must be configured with clang and -DZELK_FUZZ=ON.
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
ninja -C "$build" fuzz_osdp_reply fuzz_osdp_cp >/dev/null
status=0
for t in fuzz_osdp_reply fuzz_osdp_cp; do
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  corpus=$(mktemp -d)
  if "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "$here/${t#fuzz_}_seeds" >"$corpus.log" 2>&1; then
    echo "$t: ok ($(grep -o 'DONE.*' "$corpus.log" | head -1))"
  else
    echo "$t: FAILED"
    tail -40 "$corpus.log"
    status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
