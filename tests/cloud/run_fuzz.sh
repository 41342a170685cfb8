#!/usr/bin/env bash
# Runs the cloud text fuzz target briefly: run_fuzz.sh BUILD_DIR SECONDS
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../fuzz_target.sh" "${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}" "${2:-10}" fuzz_cloud_text "$here/fuzz_corpus"
