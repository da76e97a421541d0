#!/usr/bin/env bash
# The main job: the sample title through the runtime, headless, then its log.
# The sample's entry function returns 42, so 42 is the expected exit status.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
run="$root/$build/run"
mkdir -p "$run"
cp "$root/samples/vexa.ini" "$run/vexa.ini"
cd "$run" || exit 1
status=0
VEXA_INI="$run/vexa.ini" "$root/$build/samples/tsr.exe" \
  --exefs "$root/$build/samples/exefs" --gfx headless --addr 0x7100001000 --log "$run/vexa.log" || status=$?
echo "--- $run/vexa.log"
cat "$run/vexa.log"
echo "--- exit status $status"
if [ "$status" -ne 42 ]; then
  echo "the sample title should end with exit status 42" >&2
  exit 1
fi
exit 0
