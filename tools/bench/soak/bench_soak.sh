#!/usr/bin/env bash
# Soak: 8 simulated readers, 10,000 taps in all, each delivered through the outbox to a local URL
# sink and to the poll queue; taps per second, lost and duplicated taps, and the agent's resident
# memory. Called by scripts/bench with the build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/bench_soak.py" "${1:-build/bench}"
