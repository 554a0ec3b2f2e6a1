#!/usr/bin/env bash
# Builds the library and its examples (not the tests: `make test` builds
# those) and runs every example pair as separate server and client
# processes on the loopback interface: the typical exchange (a string and
# an integer, the reply shown in hex), the echo pair, a file sent with its
# checksum, and the echo over TLS with client certificates, made here by
# the openssl command.
# Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2046
scripts/install-deps.sh $(grep -v '^#' scripts/build-deps.txt)

# A build directory of its own, so that the test suite's build in build/
# is neither needed nor disturbed. The compiler's progress lines show.
# Optimised without debug information: debug information makes the first
# build about half as long again.
build=build-demo
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
echo "demo: building the library and the examples in $build/ (a few minutes" \
  "the first time; the tests are built by make test)"
# shellcheck disable=SC2086
cmake -S . -B "$build" -DVELMOR_BUILD_EXAMPLES=ON -DVELMOR_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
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
echo "== A file: the sender connects through a callback, sends the file as"
echo "== one string with its checksum; the receiver checks and confirms it."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1048576 /dev/urandom >"$work/sent"
scripts/run-pair.sh "$bin/file_receiver" {port} "$work/received" -- \
  "$bin/file_sender" 127.0.0.1 {port} "$work/sent"
cmp "$work/sent" "$work/received"
echo "the 1 MiB file arrived byte for byte"

# An authority, a server certificate for localhost signed by it, and a
# client certificate; the guide's TLS section explains each command.
certs=$work
make_certificate() {  # NAME SUBJECT EXTENSIONS
  printf '%s\n' "$3" >"$certs/$1.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$certs/$1.key" -out "$certs/$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/ca.pem" \
    -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
    -extfile "$certs/$1.ext" -out "$certs/$1.pem" 2>/dev/null
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 2 \
  -subj "/CN=velmor demo CA" 2>/dev/null
make_certificate server /CN=localhost \
  'subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1'
make_certificate client /CN=demo-client 'extendedKeyUsage = clientAuth'

echo
echo "== TLS: the server presents its certificate and asks for the client's;"
echo "== the client checks the server's against the authority and the name."
scripts/run-pair.sh "$bin/tls_server" {port} "$certs/server.pem" \
  "$certs/server.key" "$certs/ca.pem" -- \
  "$bin/tls_client" localhost {port} "$certs/ca.pem" \
  "$certs/client.pem" "$certs/client.key"

echo
echo "demo: all went through"
