#!/usr/bin/env bash
# 8 simulated readers publishing their taps through the outbox to a local mosquitto broker, read back by
# mosquitto_sub: taps per second, lost and duplicated taps. Called by scripts/bench with the build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec python3 "$here/bench_mqtt.py" "${1:-build/bench}"
