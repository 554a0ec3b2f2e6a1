#!/usr/bin/env bash
# Runs a server and a client as two processes on the loopback interface:
#
#   scripts/run-pair.sh SERVER [ARG...] -- CLIENT [ARG...]
#
# Every {port} in the arguments becomes a TCP port that is free right now.
# The client starts once the server listens on that port (read from the
# kernel's socket table, so no probe connection disturbs the server); then
# the server must finish by itself. Each process is bounded by `timeout`.
# Exits 0 only when both succeed.
set -euo pipefail

limit=${PAIR_TIMEOUT:-60}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

server=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  server+=("${1//\{port\}/$port}")
  shift
done
[ $# -gt 1 ] || { echo "usage: run-pair.sh SERVER [ARG...] -- CLIENT [ARG...]" >&2; exit 2; }
shift
client=()
for arg in "$@"; do client+=("${arg//\{port\}/$port}"); done

timeout "$limit" "${server[@]}" &
server_pid=$!
stop_server() { kill "$server_pid" 2>/dev/null || true; }
trap stop_server EXIT

# A listener on 0.0.0.0:port, in state 0A (LISTEN).
entry=$(printf '00000000:%04X 00000000:0000 0A' "$port")
listening=no
for _ in $(seq 200); do  # at most 10 seconds
  if grep -q "$entry" /proc/net/tcp; then listening=yes; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
if [ "$listening" != yes ]; then
  echo "run-pair: ${server[0]} did not listen on port $port" >&2
  exit 1
fi

if ! timeout "$limit" "${client[@]}"; then
  echo "run-pair: ${client[0]} failed" >&2
  exit 1
fi
status=0
wait "$server_pid" || status=$?
trap - EXIT
if [ "$status" -ne 0 ]; then
  echo "run-pair: ${server[0]} failed (exit status $status)" >&2
  exit 1
fi
