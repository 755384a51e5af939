#!/usr/bin/env bash
# Installs the Debian packages Drovik needs to build, test and run, when missing.
set -euo pipefail
packages=(build-essential cmake ccache qt6-base-dev qt6-base-dev-tools libgl-dev
          fonts-dejavu-core xvfb xauth
          clang libfuzzer-14-dev libclang-rt-14-dev
          pkg-config libhiredis-dev redis-server haproxy)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
