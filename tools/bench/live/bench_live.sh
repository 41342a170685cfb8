#!/usr/bin/env bash
# Live taps: latency from a tap at the simulated reader to the event at an open /tapstream client
# (PollMs 50 and 500), fan-out to 100 stream clients, and the agent's idle CPU with 8 readers at
# PollMs 50, measured from outside the process. Called by scripts/bench with the build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/bench_live.py" "${1:-build/bench}"
