#!/usr/bin/env bash
# Lints the OpenAPI contract with Redocly CLI (installed by scripts/setup-deps); 77: not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
contract=$(realpath "$1")
cli="$here/node_modules/.bin/redocly"
if [ ! -x "$cli" ]; then
  echo "Redocly CLI is not installed in $here/node_modules (scripts/setup-deps installs it): lint skipped"
  exit 77
fi
# Nothing leaves this machine: no usage telemetry, no update check.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
cd "$here"
out=$("$cli" lint --format=stylish --config "$here/redocly.yaml" "$contract" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
# Warnings count too: the contract stays clean.
if echo "$out" | grep -qiE '[1-9][0-9]* warnings?'; then exit 1; fi
