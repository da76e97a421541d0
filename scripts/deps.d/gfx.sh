#!/usr/bin/env bash
# Vulkan tests run on Mesa's lavapipe from the bookworm-backports suite
# (Vulkan 1.3+). The suite is added from the archive address the machine's
# own Debian source already uses, so no host name is written here.
set -euo pipefail

if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || echo 0)" ge 24 \
   && [ -f /usr/share/vulkan/icd.d/lvp_icd.json ]; then
  exit 0
fi

sudo=
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi

src=/etc/apt/sources.list.d/debian.sources
dest=/etc/apt/sources.list.d/bookworm-backports.sources
if [ ! -f "$dest" ]; then
  uri=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' "$src" 2>/dev/null || true)
  if [ -z "$uri" ]; then
    echo "gfx.sh: no Debian archive address found in $src: cannot add bookworm-backports" >&2
    exit 1
  fi
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uri" \
    | $sudo tee "$dest" >/dev/null
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -q
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends -t bookworm-backports mesa-vulkan-drivers
