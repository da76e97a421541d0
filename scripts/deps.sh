#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config ccache git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
)

# Area-specific package lists live beside this script (deps.d/*.list, one
# package a line, '#' comments) so each area adds its own without editing here.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -d "$here/deps.d" ]; then
  for list in "$here"/deps.d/*.list; do
    [ -e "$list" ] || continue
    while read -r pkg _; do
      case "$pkg" in ''|'#'*) continue ;; esac
      packages+=("$pkg")
    done < "$list"
  done
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

# Hooks for suites or set-up that plain package names cannot express.
run_hooks() {
  if [ -d "$here/deps.d" ]; then
    for hook in "$here"/deps.d/*.sh; do
      [ -e "$hook" ] || continue
      bash "$hook"
    done
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  run_hooks
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "deps.sh: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
run_hooks
