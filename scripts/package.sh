#!/usr/bin/env bash
# Builds the Debian package of velmor with CPack into $BUILD_DIR (default
# build-package) and prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2046
scripts/install-deps.sh dpkg-dev file $(grep -v '^#' scripts/build-deps.txt)

build=${BUILD_DIR:-build-package}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_EXAMPLES=OFF -DVELMOR_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" -j 2 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
echo "$deb"
