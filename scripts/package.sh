#!/usr/bin/env bash
# Builds the Debian packages drovik and drovik-server in the build folder
# build/ (made when missing), and prints where they are:
#   build/drovik_VERSION_ARCH.deb  build/drovik-server_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Packages install below /usr. Only what they hold is built (not the tests), and
# CPack is told not to build everything first.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
      -DDROVIK_SANITIZE=OFF >/dev/null
cmake --build build -j"$(nproc)" --target drovik drovik-server drovik_man drovik-server_man \
      drovik_desktop_icons drovik_changelog
rm -f build/drovik_*.deb build/drovik-server_*.deb
(cd build && cpack -G DEB --config CPackConfig.cmake >/dev/null)
ls -1 build/drovik_*.deb build/drovik-server_*.deb
