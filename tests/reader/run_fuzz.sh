#!/usr/bin/env bash
# Runs the reader text fuzz target briefly: run_fuzz.sh BUILD_DIR SECONDS
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../fuzz_target.sh" "${1:?usage: run_fuzz.sh BUILD_DIR SECONDS}" "${2:-10}" fuzz_reader_text "$here/fuzz_corpus"
