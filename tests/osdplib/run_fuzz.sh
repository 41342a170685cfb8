#!/usr/bin/env bash
# Short libFuzzer run of the OSDP reply path: run_fuzz.sh BUILD_DIR SECONDS
# BUILD_DIR must be configured with clang and -DZELK_FUZZ=ON (the target is fuzz_osdp_reply).
set -euo pipefail
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
ninja -C "$build" fuzz_osdp_reply >/dev/null
exe=$(find "$build" -type f -name fuzz_osdp_reply -perm -u+x | head -1)
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$exe" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "$here/osdp_reply_seeds"
