#!/usr/bin/env bash
# The main job: the sample title through the runtime, then its log.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
run="$root/$build/run"
mkdir -p "$run/exefs"
cp "$root/samples/vexa.ini" "$run/vexa.ini"
cd "$run"
status=0
VEXA_INI="$run/vexa.ini" "$root/$build/samples/tsr.exe" --exefs "$run/exefs" --log "$run/vexa.log" || status=$?
echo "--- $run/vexa.log"
cat "$run/vexa.log"
echo "--- exit status $status"
exit $status
