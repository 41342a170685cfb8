#!/usr/bin/env bash
# Runs every network fuzz target briefly: run_fuzz.sh BUILD_DIR SECONDS
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}
status=0
for t in url_parse response chunked template; do
  "$here/../fuzz_target.sh" "$build" "${2:-10}" "fuzz_net_$t" "$here/fuzz/corpus/$t" || status=1
done
exit $status
