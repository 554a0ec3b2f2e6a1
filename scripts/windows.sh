#!/usr/bin/env bash
# Cross-builds velmor.dll, its import library, the examples and every test
# program for 64-bit Windows with MinGW-w64, then runs the whole test suite
# under Wine through ctest (scripts/wine-run.sh: a fresh Wine prefix, always
# removed). Exit status: ctest's.
# BUILD_DIR, CMAKE_ARGS and CTEST_ARGS may be set to vary the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# openssl: the TLS tests make their certificates and run their Linux-side
# peers (s_server, s_client, Python's ssl module, Java) beside Wine. llvm,
# clang and lld: velmor.lib for Microsoft's linker, and the program built
# the Microsoft way that proves it.
scripts/install-deps.sh cmake make python3 libboost1.81-dev googletest \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 openssl \
  default-jdk-headless llvm clang lld

build=${BUILD_DIR:-build-windows}
# A static OpenSSL for the DLL, built from Debian's source package once per
# build tree.
openssl_dir=$(realpath -m "$build/openssl-mingw")
scripts/openssl-mingw.sh "$openssl_dir"
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake \
  -DVELMOR_OPENSSL_MINGW_DIR="$openssl_dir" -DVELMOR_BUILD_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"

# The installed tree holds what each toolchain takes: velmor.dll, the
# import libraries of MinGW (libvelmor.dll.a) and of Microsoft's linker
# (velmor.lib), and both headers.
install_root=$(mktemp -d)
cmake --install "$build" --prefix "$install_root" >/dev/null
for file in bin/velmor.dll lib/velmor.lib lib/libvelmor.dll.a \
  include/velmor/velmor.h include/velmor/velmor.hpp; do
  if [ ! -f "$install_root/$file" ]; then
    echo "windows: the installed tree lacks $file" >&2
    exit 1
  fi
done
rm -rf "$install_root"

echo "Left out of the Windows suite (each also listed by ctest as disabled):"
grep -H "^// velmor-linux-only: " tests/*_test.cpp |
  sed 's|^tests/\(.*\)\.cpp:// velmor-linux-only: |  \1 (linux only): |' || true
grep -v -e '^#' -e '^[[:space:]]*$' tests/wine-exclusions.txt 2>/dev/null |
  sed 's/^/  under Wine: /' || true

retries=$(realpath "$build")/wine-retries.log
: >"$retries"
status=0
# shellcheck disable=SC2086
VELMOR_WINE_RETRY_LOG=$retries scripts/wine-run.sh --session \
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} ||
  status=$?
if [ -s "$retries" ]; then
  echo "Programs that Wine failed to start and that ran again:"
  sed 's/^/  /' "$retries"
fi
exit "$status"
