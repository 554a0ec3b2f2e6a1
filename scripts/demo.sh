#!/usr/bin/env bash
# Builds velmor with its examples and runs them as separate server and
# client processes on the loopback interface: first the typical exchange
# (a string and an integer, the reply shown in hex), then the echo pair.
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2046
scripts/install-deps.sh $(grep -v '^#' scripts/build-deps.txt)

build=build
echo "demo: building the library, its tests and examples in $build/" \
  "(the first build takes a few minutes)"
cmake -S . -B "$build" -DVELMOR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j 2 >/dev/null
echo
bin=$build/examples

echo "== The typical exchange: the client sends \"abc\" and -2, the server"
echo "== reads them and sends them back, the client shows the reply's bytes."
scripts/run-pair.sh "$bin/exchange_server" {port} -- \
  "$bin/exchange_client" 127.0.0.1 {port}

echo
echo "== Echo: the server accepts with a re-arming callback, the client"
echo "== connects through a future."
scripts/run-pair.sh "$bin/echo_server" {port} 1 -- \
  "$bin/echo_client" 127.0.0.1 {port} "hello" "two words" ""

echo
echo "demo: all went through"
