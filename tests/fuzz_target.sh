#!/usr/bin/env bash
# Runs one libFuzzer target briefly: fuzz_target.sh BUILD_DIR SECONDS TARGET SEED_DIR [MAX_LEN]
# BUILD_DIR is a build configured with clang and -DZELK_FUZZ=ON. The seeds are copied to a temporary
# folder, so runs never change the repository; settings and logs of the code under test stay there too.
# A finding is kept in BUILD_DIR/fuzz-artifacts and makes the exit code non-zero.
set -euo pipefail
build=${1:?usage: fuzz_target.sh BUILD_DIR SECONDS TARGET SEED_DIR [MAX_LEN]}
seconds=${2:?seconds}
target=${3:?target}
seeds=${4:?seed folder}
max_len=${5:-4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ProgramData="$work"
exe=$(find "$build" -type f -name "$target" -perm -u+x | head -1)
if [ -z "$exe" ]; then
  echo "fuzz: $target not built in $build" >&2
  exit 1
fi
mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
echo "fuzz: $target for ${seconds}s"
if ! "$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$work/artifacts/" "$work/corpus" > "$work/log" 2>&1; then
  echo "fuzz: $target FAILED" >&2
  tail -40 "$work/log" >&2
  mkdir -p "$build/fuzz-artifacts"
  cp "$work/artifacts/"* "$build/fuzz-artifacts/" 2>/dev/null || true
  exit 1
fi
grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/log" | sed "s/^/  /"
