#!/usr/bin/env bash
# Runs every test of a build folder under CTest. Tests that need a display run
# under Xvfb; tests that reserve fixed guest addresses are left out of the
# sanitizer build, whose shadow memory covers those addresses.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
sanitize=${3:-0}

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/xdg-runtime-$(id -u)}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if [ -f /usr/share/vulkan/icd.d/lvp_icd.json ]; then
  export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.json
fi

exclude=()
if [ "$sanitize" = "1" ]; then
  exclude=(-LE fixed_address)
fi

ctest_cmd=(ctest --test-dir "$build" --output-on-failure -j "$jobs" "${exclude[@]}")
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a "${ctest_cmd[@]}"
fi
exec "${ctest_cmd[@]}"
