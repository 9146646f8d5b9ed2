#!/bin/sh
# Makes the certificates of the certificate object and repository tests with
# openssl, and the openssl outputs the tests compare against. Run from this
# folder; the outputs are committed.
set -eu
days=36500
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ext() { printf '%s\n' "$@" > "$tmp/ext.cnf"; }

# A self-signed RSA root with key identifiers.
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days $days \
    -subj "/O=Zv Test/CN=Zv Test Root CA" -set_serial 0x1001 \
    -addext basicConstraints=critical,CA:true 2>/dev/null
# Another root that cross-signs the first root's key and subject.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days $days \
    -subj "/O=Zv Other/CN=Zv Other Root" -set_serial 0x2001 2>/dev/null
openssl req -new -key root.key -subj "/O=Zv Test/CN=Zv Test Root CA" -out "$tmp/root.csr"
ext "basicConstraints=critical,CA:true" "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid:always"
openssl x509 -req -in "$tmp/root.csr" -CA other.pem -CAkey other.key -set_serial 0x2002 \
    -days $days -extfile "$tmp/ext.cnf" -out cross.pem 2>/dev/null
# The root's subject with another key.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/impostor.key" -out impostor.pem \
    -days $days -subj "/O=Zv Test/CN=Zv Test Root CA" -set_serial 0x1001 2>/dev/null

# An intermediate with an authority key identifier, one without.
openssl req -new -newkey rsa:2048 -nodes -keyout inter.key -out "$tmp/inter.csr" \
    -subj "/O=Zv Test/CN=Zv Test Intermediate CA" 2>/dev/null
ext "basicConstraints=critical,CA:true" "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid:always"
openssl x509 -req -in "$tmp/inter.csr" -CA root.pem -CAkey root.key -set_serial 0x3001 \
    -days $days -extfile "$tmp/ext.cnf" -out inter.pem 2>/dev/null
ext "basicConstraints=critical,CA:true" "subjectKeyIdentifier=none" "authorityKeyIdentifier=none"
openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/noaki.key" -out "$tmp/noaki.csr" \
    -subj "/O=Zv Test/CN=Zv Test No AKI" 2>/dev/null
openssl x509 -req -in "$tmp/noaki.csr" -CA root.pem -CAkey root.key -set_serial 0x3002 \
    -days $days -extfile "$tmp/ext.cnf" -out noaki.pem 2>/dev/null
# A CA whose name ends in a mixed-case "Ca".
openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/mixed.key" -out "$tmp/mixed.csr" \
    -subj "/O=Zv Test/CN=Zv Mixed Ca" 2>/dev/null
ext "basicConstraints=critical,CA:true" "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid:always"
openssl x509 -req -in "$tmp/mixed.csr" -CA root.pem -CAkey root.key -set_serial 0x3003 \
    -days $days -extfile "$tmp/ext.cnf" -out mixedca.pem 2>/dev/null

# A leaf with a subject serialNumber, a state and an e-mail address.
openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out "$tmp/leaf.csr" \
    -subj "/C=DE/ST=Bayern/O=Zv Leaf/serialNumber=HRB 4711/CN=leaf.test/emailAddress=Leaf@Example.test" \
    2>/dev/null
ext "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid:always"
openssl x509 -req -in "$tmp/leaf.csr" -CA inter.pem -CAkey inter.key -set_serial 0x4001 \
    -days $days -extfile "$tmp/ext.cnf" -out leaf.pem 2>/dev/null
openssl rsa -in leaf.key -traditional -outform DER -out leaf_key_pkcs1.der 2>/dev/null
# Two leaves with one issuer and serial and different keys; a serial with
# its high bit set (written with a leading 00).
for n in 1 2; do
    openssl req -new -newkey rsa:2048 -nodes -keyout "$tmp/twin$n.key" -out "$tmp/twin$n.csr" \
        -subj "/O=Zv Twin $n/CN=twin$n.test" 2>/dev/null
    openssl x509 -req -in "$tmp/twin$n.csr" -CA inter.pem -CAkey inter.key -set_serial 0x5001 \
        -days $days -extfile "$tmp/ext.cnf" -out twin$n.pem 2>/dev/null
done
openssl x509 -req -in "$tmp/twin1.csr" -CA inter.pem -CAkey inter.key \
    -set_serial 0x80a1 -days $days -extfile "$tmp/ext.cnf" -out highserial.pem 2>/dev/null
# A self-issued certificate without a CN.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/nocn.key" -out nocn.pem -days $days \
    -subj "/O=Zv NoCN/OU=Unit 7" -set_serial 0x6001 2>/dev/null

# EC and DSA keys.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key \
    -out ec.pem -days $days -subj "/CN=Zv EC" 2>/dev/null
openssl dsaparam -out "$tmp/dsa.param" 2048 2>/dev/null
openssl req -x509 -newkey dsa:"$tmp/dsa.param" -nodes -keyout dsa.key -out dsa.pem -days $days \
    -subj "/CN=Zv DSA" -sha256 2>/dev/null

# DER forms, PKCS #7 bundles, and what openssl reads from them.
for c in root other cross impostor inter noaki mixedca leaf twin1 twin2 highserial nocn ec dsa; do
    openssl x509 -in $c.pem -outform DER -out $c.der
done
cat root.pem inter.pem leaf.pem > chain.pem
openssl crl2pkcs7 -nocrl -certfile chain.pem -out chain.p7b.pem
openssl crl2pkcs7 -nocrl -certfile chain.pem -outform DER -out chain.p7b
openssl x509 -in inter.pem -noout -ext authorityKeyIdentifier | sed -n 2p | tr -d ' :\n' \
    | sed 's/^keyid//' > inter_aki.hex


# A certificate whose DER length is a multiple of 48 (its base64 fills the
# last line of 64 characters).
n=1
while [ $n -le 60 ]; do
    ou=$(printf '%*s' $n '' | tr ' ' x)
    openssl req -new -key other.key -subj "/CN=Zv Pad/OU=$ou" -out "$tmp/pad.csr"
    openssl x509 -req -in "$tmp/pad.csr" -CA root.pem -CAkey root.key -set_serial 0x7001 \
        -days $days -out pad48.pem 2>/dev/null
    openssl x509 -in pad48.pem -outform DER -out pad48.der
    [ $(( $(wc -c < pad48.der) % 48 )) -eq 0 ] && break
    n=$((n + 1))
done
[ $(( $(wc -c < pad48.der) % 48 )) -eq 0 ]
rm -f chain.pem

# A PKCS #12 file with bag attributes, and openssl's PEM text of it.
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile inter.pem \
    -name 'Zv <Leaf> & Co' -CSP 'Microsoft Enhanced Cryptographic Provider v1.0' -LMK \
    -passout pass:zvtest -out leaf.p12
openssl pkcs12 -in leaf.p12 -passin pass:zvtest -nodes -out leaf_p12_nodes.pem
rm -f ./*.key
