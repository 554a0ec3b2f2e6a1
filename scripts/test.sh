#!/usr/bin/env bash
# Configures, builds and runs the whole test suite through ctest.
# BUILD_DIR and CMAKE_ARGS may be set to vary the build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh $(grep -v '^#' scripts/build-deps.txt)

build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -DVELMOR_BUILD_TESTS=ON ${CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
