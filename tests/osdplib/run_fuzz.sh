#!/usr/bin/env bash
# Runs the OSDP fuzz targets briefly: run_fuzz.sh BUILD_DIR SECONDS
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
status=0
for t in osdp_reply osdp_cp; do
  "$here/../fuzz_target.sh" "$build" "${2:-10}" "fuzz_$t" "$here/${t}_seeds" || status=1
done
exit $status
