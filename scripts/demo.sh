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
cmake -S . -B "$build" -DVELMOR_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j 2 >/dev/null
bin=$build/examples

# A port on 127.0.0.1 that is free right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

# start_server PORT COMMAND...: starts the server in the background and
# waits, at most 10 seconds, until it listens on PORT (read from the
# kernel's socket table, so no test connection disturbs the server).
start_server() {
  local port=$1 entry
  shift
  timeout 60 "$@" &
  server_pid=$!
  entry=$(printf '00000000:%04X 00000000:0000 0A' "$port")
  for _ in $(seq 200); do
    grep -q "$entry" /proc/net/tcp && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "demo: the server did not start listening on port $port" >&2
  exit 1
}

# Waits for the server to finish by itself; fails when it did not succeed.
finish_server() {
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  if [ "$status" -ne 0 ]; then
    echo "demo: the server failed (exit status $status)" >&2
    exit 1
  fi
}

run_client() {
  if ! timeout 60 "$@"; then
    echo "demo: the client failed" >&2
    exit 1
  fi
}

echo "== The typical exchange: the client sends \"abc\" and -2, the server"
echo "== reads them and sends them back, the client shows the reply's bytes."
port=$(free_port)
start_server "$port" "$bin/exchange_server" "$port"
run_client "$bin/exchange_client" 127.0.0.1 "$port"
finish_server

echo
echo "== Echo: the server accepts with a re-arming callback, the client"
echo "== connects through a future."
port=$(free_port)
start_server "$port" "$bin/echo_server" "$port" 1
run_client "$bin/echo_client" 127.0.0.1 "$port" "hello" "two words" ""
finish_server

echo
echo "demo: all went through"
