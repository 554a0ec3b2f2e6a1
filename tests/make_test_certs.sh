#!/usr/bin/env bash
# Makes the certificates of the TLS tests with the openssl command, into a
# directory (made anew each time; nothing of it is committed):
#
#   make_test_certs.sh DIRECTORY
#
#   ca.pem, ca.key                  the test authority ("velmor test CA")
#   server.pem, server.key          CN localhost; DNS:localhost, IP:127.0.0.1,
#                                   IP:::1; signed by ca
#   chain.pem, chain.key            the same names, signed by an intermediate
#                                   authority that ca signed; chain.pem holds
#                                   the certificate, then the intermediate
#   intermediate.pem                that intermediate alone
#   client.pem, client.key          CN velmor-client, for client
#                                   authentication; signed by ca
#   expired.pem, expired.key        like server, valid only in 2020
#   other-name.pem, other-name.key  CN and DNS:other.example; signed by ca
#   self-signed.pem, self-signed.key  like server, signed by itself
#   other-ca.pem, other-ca.key      a second authority that nobody trusts
#   other-client.pem, other-client.key  CN velmor-client, signed by other-ca
#   server.p12, client.p12          server and client as PKCS#12 (password
#                                   "velmor") for Java's key managers
#   encrypted.key                   other-name.key under a pass phrase
#   not-pem.pem                     a file that is no PEM at all
#
# Keys are EC P-256: quick to make, and every peer of the tests speaks it.
# The files appear together: they are made in a scratch directory that then
# takes DIRECTORY's place.
set -euo pipefail

if [ $# -ne 1 ]; then
  sed -n '2,25s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
target=$1
parent=$(dirname -- "$target")
mkdir -p -- "$parent"
work=$(mktemp -d "$parent/.tls-certs.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
chmod 755 "$work"
cd "$work"

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# An authority: self-signed, allowed to sign certificates.
make_authority() {
  local name=$1 subject=$2
  new_key "$name"
  openssl req -x509 -new -key "$name.key" -subj "/CN=$subject" -days 3650 \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$name.pem"
}

# A leaf or intermediate `name` signed by authority `issuer`, with the
# extensions given in the remaining arguments (one per line of the extfile).
make_signed() {
  local name=$1 subject=$2 issuer=$3
  shift 3
  new_key "$name"
  openssl req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr"
  printf '%s\n' "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid,issuer" "$@" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" \
    -CAcreateserial -days 3650 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

server_names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
server_use=("basicConstraints=critical,CA:FALSE"
  "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=serverAuth")
client_use=("basicConstraints=critical,CA:FALSE"
  "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=clientAuth")

make_authority ca "velmor test CA"
make_authority other-ca "velmor untrusted CA"

make_signed server localhost ca "$server_names" "${server_use[@]}"
make_signed client velmor-client ca "${client_use[@]}"
make_signed other-name other.example ca \
  "subjectAltName=DNS:other.example" "${server_use[@]}"
make_signed other-client velmor-client other-ca "${client_use[@]}"

make_signed intermediate "velmor test intermediate CA" ca \
  "basicConstraints=critical,CA:TRUE,pathlen:0" \
  "keyUsage=critical,keyCertSign,cRLSign"
make_signed chain-leaf localhost intermediate "$server_names" "${server_use[@]}"
cat chain-leaf.pem intermediate.pem >chain.pem
mv chain-leaf.key chain.key
rm -f chain-leaf.pem intermediate.key

# Self-signed, with the server's names: trusted by nobody.
new_key self-signed
openssl req -x509 -new -key self-signed.key -subj "/CN=localhost" -days 3650 \
  -addext "$server_names" -out self-signed.pem

# Expired: `openssl x509 -req` only counts days from now, while `openssl ca`
# takes explicit dates, so a throw-away ca database signs this one.
new_key expired
openssl req -new -key expired.key -subj "/CN=localhost" -out expired.csr
mkdir ca-db
: >ca-db/index.txt
cat >ca-db/ca.cnf <<EOF
[ca]
default_ca = test_ca
[test_ca]
database = ca-db/index.txt
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
rand_serial = yes
default_md = sha256
policy = any_name
copy_extensions = none
x509_extensions = expired_server
[any_name]
commonName = supplied
[expired_server]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
$server_names
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
EOF
openssl ca -batch -config ca-db/ca.cnf -notext \
  -startdate 20200101000000Z -enddate 20200102000000Z \
  -in expired.csr -out expired.pem 2>/dev/null
rm -rf ca-db expired.csr

for name in server client; do
  openssl pkcs12 -export -in "$name.pem" -inkey "$name.key" -name "$name" \
    -passout pass:velmor -out "$name.p12"
done

openssl pkey -in other-name.key -aes256 -passout pass:velmor \
  -out encrypted.key
printf 'this is not a PEM file\n' >not-pem.pem
rm -f ./*.srl
chmod 644 ./*

cd - >/dev/null
rm -rf -- "$target"
mv -- "$work" "$target"
trap - EXIT
