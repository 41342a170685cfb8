#!/usr/bin/env bash
# Runs every network fuzz target briefly: run_fuzz.sh BUILD_DIR SECONDS
# BUILD_DIR is a build configured with clang and -DZELK_FUZZ=ON. The seed corpus is copied to a
# temporary folder, so runs never change the repository. Exits non-zero when a target finds a crash.
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Settings and logs of the code under test stay in the temporary folder.
export ProgramData="$work"
status=0
found=0
for target in url_parse response chunked template; do
  exe=$(find "$build" -type f -name "fuzz_net_$target" -perm -u+x | head -1)
  if [ -z "$exe" ]; then
    echo "run_fuzz: fuzz_net_$target not built in $build" >&2
    status=1
    continue
  fi
  found=$((found + 1))
  mkdir -p "$work/$target" "$work/artifacts-$target"
  cp "$here/fuzz/corpus/$target/"* "$work/$target/" 2>/dev/null || true
  echo "run_fuzz: fuzz_net_$target for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts-$target/" "$work/$target" > "$work/$target.log" 2>&1; then
    echo "run_fuzz: fuzz_net_$target FAILED" >&2
    tail -40 "$work/$target.log" >&2
    mkdir -p "$build/fuzz-artifacts"
    cp "$work/artifacts-$target/"* "$build/fuzz-artifacts/" 2>/dev/null || true
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/$target.log" | sed "s/^/  /"
  fi
done
[ "$found" -gt 0 ] || status=1
exit $status
