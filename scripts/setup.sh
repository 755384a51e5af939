#!/usr/bin/env bash
# Installs the Debian packages Drovik needs to build, test and run, when missing.
set -euo pipefail
packages=(build-essential cmake ccache qt6-base-dev qt6-base-dev-tools libgl-dev
          fonts-dejavu-core xvfb xauth)
# The formatting check.
packages+=(clang-format)
# The Debian packages, their manuals, and the tools that check them.
packages+=(dpkg-dev help2man man-db lintian desktop-file-utils appstream systemd)
# The fuzz build.
packages+=(clang libfuzzer-14-dev libclang-rt-14-dev)
# Cluster mode, its tests and its demo.
packages+=(pkg-config libhiredis-dev redis-server redis-sentinel haproxy libsystemd-dev)
# The server's event loop.
packages+=(libevent-dev)
# The server's nick rule: Unicode character properties, case folding and look-alikes.
packages+=(libicu-dev)
# Secure connections: OpenSSL for the server's TLS and the client's socket, the openssl command that
# makes the tests' certificates, and the authorities the client checks against.
packages+=(libssl-dev openssl ca-certificates)
# The window test that drives the client with real X input on its own display.
packages+=(xdotool)
# The user-list benchmark in a real window with accessibility active; the
# notification test's own session bus.
packages+=(at-spi2-core dbus-daemon dbus-bin)
# The metrics test checks the server's text with the Prometheus client library's
# parser. (promtool comes only with the whole prometheus server package, which
# the test uses where it is installed.)
packages+=(python3 python3-prometheus-client)
# The cluster's network test: namespaces and links (iproute2), partitions and
# loss (nftables), delay and jitter (vde2's vde_switch and wirefilter).
packages+=(iproute2 nftables vde2)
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
