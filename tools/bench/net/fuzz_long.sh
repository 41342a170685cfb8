#!/usr/bin/env bash
# Longer fuzzing of the HTTP client's parsers: builds the libFuzzer targets with clang in their own
# folder and runs each for ZELK_FUZZ_SECONDS (default 60). Usage: fuzz_long.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../../.."
base=${1:-build/bench}
fuzz_build="$base-fuzz"
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_FUZZ=ON \
  -DZELK_BENCH=OFF >/dev/null
ninja -C "$fuzz_build" -j2 fuzz_net_url_parse fuzz_net_response fuzz_net_chunked fuzz_net_template >/dev/null
tests/net/run_fuzz.sh "$fuzz_build" "${ZELK_FUZZ_SECONDS:-60}"
