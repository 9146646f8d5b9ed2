#!/usr/bin/env bash
# Makes the DER fixtures of the ASN.1 tests (tests/data/pki/asn1) with openssl:
# keys in their usual containers and certificates whose subjects carry
# characters that XML gives a meaning to. Run once; the output is committed.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/tests/data/pki/asn1"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl genrsa -out rsa.pem 1024 2>/dev/null
openssl rsa -in rsa.pem -outform DER -traditional -out "$out/rsa1024_pkcs1.der" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out "$out/rsa1024_pkcs8.der"
openssl rsa -in rsa.pem -pubout -outform DER -out "$out/rsa1024_spki.der" 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out ec.pem
openssl ec -in ec.pem -outform DER -out "$out/p256_sec1.der" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out "$out/p256_pkcs8.der"
openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:test -in ec.pem -outform DER \
    -out "$out/p256_pkcs8_encrypted.der"

# Two certificates that differ only in the subject's common name (UTF8String).
cert() {
    local cn="$1" name="$2"
    cat > req.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
string_mask = utf8only
utf8 = yes
x509_extensions = ext
[dn]
C = DE
O = Zavora Test & Co <fixtures>
CN = $cn
[ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectAltName = DNS:a.example,email:x@example.com
CNF
    openssl req -x509 -new -key ec.pem -sha256 -days 3650 -set_serial 4660 -config req.cnf \
        -outform DER -out "$out/$name" 2>/dev/null
}
cert "plain name" cert_plain.der
cert "a</utf8><oid>2.5.29.14</oid>" cert_injected.der
