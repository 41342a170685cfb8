#!/usr/bin/env bash
# The Windows agent (scripts/build-windows) under Wine beside the Linux agent: one simulated reader, console
# mode, idle CPU and tap latency. Skips with one line without Wine or the Windows build. Called by
# scripts/bench with the build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/bench_wine.py" "${1:-build/bench}"
