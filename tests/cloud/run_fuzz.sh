#!/usr/bin/env bash
# Runs the cloud text fuzz target briefly: run_fuzz.sh BUILD_DIR SECONDS
# BUILD_DIR is a build configured with clang and -DZELK_FUZZ=ON. The seed corpus is copied to a
# temporary folder, so runs never change the repository. Exits non-zero when the target finds a crash.
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ProgramData="$work"
exe=$(find "$build" -type f -name fuzz_cloud_text -perm -u+x | head -1)
if [ -z "$exe" ]; then
  echo "run_fuzz: fuzz_cloud_text not built in $build" >&2
  exit 1
fi
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here/fuzz_corpus/"* "$work/corpus/"
echo "run_fuzz: fuzz_cloud_text for ${seconds}s"
# The parsers log through the agent log on standard output; libFuzzer reports on standard error.
if ! "$exe" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/artifacts/" "$work/corpus" > /dev/null 2> "$work/log"; then
  echo "run_fuzz: fuzz_cloud_text FAILED" >&2
  tail -40 "$work/log" >&2
  mkdir -p "$build/fuzz-artifacts"
  cp "$work/artifacts/"* "$build/fuzz-artifacts/" 2>/dev/null || true
  exit 1
fi
grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/log" | sed "s/^/  /"
