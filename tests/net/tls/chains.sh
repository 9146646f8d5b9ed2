#!/bin/sh
# Makes the certificate chains of the chain-validation tests with openssl, in
# the current folder. Every certificate is PEM (name.pem, its key name.key).
#
#   root      RSA root (installed in the tests' trust store)
#   inter     CA under root              leaf      end entity under inter
#   ca1, ca2  root > ca1 > ca2 > leaf4   (a four-level chain)
#   p0        root > p0 (pathlen:0) > p0sub > p0leaf
#   notca     root > notca (CA:FALSE) > notcaLeaf
#   nokcs     root > nokcs (keyUsage without keyCertSign) > nokcsLeaf
#   expired   root > expired (ended in 2021) > expLeaf
#   crit      inter > crit (an unknown critical extension)
#   forged    a leaf naming "Test Inter" as issuer (no key identifier), signed by
#             another key (forger, a self-signed "Test Inter")
#   self      self-signed end entity; self2 another one
#   other     another root, not installed > otherInter > otherLeaf
#   loopA, loopB   two CAs that issued each other > loopLeaf
#   deep1 .. deep9  root > deep1 > ... > deep9, each a CA of the one before:
#             deep8Leaf under deep8 (eight intermediates, as many as a path
#             may hold), deepLeaf under deep9 (one more)
set -e

cat > req.cnf <<'EOF'
[req]
distinguished_name = dn
[dn]
EOF
cat > ca.ext <<'EOF'
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
cat > leaf.ext <<'EOF'
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
printf 'basicConstraints = critical, CA:TRUE, pathlen:0\nkeyUsage = critical, keyCertSign\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n' > p0.ext
printf 'basicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n' > notca.ext
printf 'basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n' > forged.ext
printf 'basicConstraints = critical, CA:TRUE\nkeyUsage = critical, digitalSignature\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n' > nokcs.ext
printf 'basicConstraints = CA:FALSE\n1.2.3.4.5 = critical, ASN1:NULL\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n' > crit.ext
printf 'basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign\n' > loop.ext

eckey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
rsakey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"; }
# selfsigned NAME CN EXTFILE
selfsigned() {
    openssl req -new -key "$1.key" -subj "/CN=$2" -config req.cnf -out "$1.csr"
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -days 3650 -sha256 -extfile "$3" \
        -set_serial "0x$(openssl rand -hex 8)" -out "$1.pem"
}
# issue NAME CN ISSUER EXTFILE [KEYFILE-OF-ISSUER]
issue() {
    openssl req -new -key "$1.key" -subj "/CN=$2" -config req.cnf -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "${5:-$3.key}" -days 3650 -sha256 \
        -extfile "$4" -set_serial "0x$(openssl rand -hex 8)" -out "$1.pem"
}

rsakey root; selfsigned root "Test Root" ca.ext
eckey inter; issue inter "Test Inter" root ca.ext
eckey leaf; issue leaf "leaf.test" inter leaf.ext
eckey ca1; issue ca1 "Test CA1" root ca.ext
eckey ca2; issue ca2 "Test CA2" ca1 ca.ext
eckey leaf4; issue leaf4 "leaf4.test" ca2 leaf.ext
eckey p0; issue p0 "Test P0" root p0.ext
eckey p0sub; issue p0sub "Test P0 Sub" p0 ca.ext
eckey p0leaf; issue p0leaf "p0leaf.test" p0sub leaf.ext
eckey notca; issue notca "Test NotCA" root notca.ext
eckey notcaLeaf; issue notcaLeaf "notca-leaf.test" notca leaf.ext
eckey nokcs; issue nokcs "Test NoKCS" root nokcs.ext
eckey nokcsLeaf; issue nokcsLeaf "nokcs-leaf.test" nokcs leaf.ext
eckey crit; issue crit "crit.test" inter crit.ext
eckey forger; selfsigned forger "Test Inter" ca.ext
eckey forged; issue forged "forged.test" forger forged.ext
eckey self; selfsigned self "self.test" leaf.ext
eckey self2; selfsigned self2 "self2.test" leaf.ext
rsakey other; selfsigned other "Other Root" ca.ext
eckey otherInter; issue otherInter "Other Inter" other ca.ext
eckey otherLeaf; issue otherLeaf "other-leaf.test" otherInter leaf.ext

# An intermediate whose validity ended in 2021, issued with openssl ca.
mkdir -p cadb; : > cadb/index.txt; echo 01 > cadb/serial
cat > ca.cnf <<'EOF'
[ca]
default_ca = d
[d]
database = cadb/index.txt
new_certs_dir = cadb
serial = cadb/serial
default_md = sha256
policy = p
unique_subject = no
[p]
commonName = supplied
[v3leaf]
basicConstraints = CA:FALSE
[v3ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
eckey expired
openssl req -new -key expired.key -subj "/CN=Test Expired" -config req.cnf -out expired.csr
openssl ca -batch -notext -config ca.cnf -cert root.pem -keyfile root.key -in expired.csr \
    -out expired.pem -startdate 20200101000000Z -enddate 20210101000000Z -extensions v3ca
eckey expLeaf
openssl req -new -key expLeaf.key -subj "/CN=exp-leaf.test" -config req.cnf -out expLeaf.csr
openssl ca -batch -notext -config ca.cnf -cert expired.pem -keyfile expired.key -in expLeaf.csr \
    -out expLeaf.pem -startdate 20200101000000Z -enddate 20400101000000Z -extensions v3leaf

# Two CAs that issued each other, and a leaf under one of them.
eckey loopA; eckey loopB
openssl req -new -key loopA.key -subj "/CN=Loop A" -config req.cnf -out loopA.csr
openssl req -new -key loopB.key -subj "/CN=Loop B" -config req.cnf -out loopB.csr
openssl req -x509 -key loopB.key -subj "/CN=Loop B" -config req.cnf -days 3650 -out loopBself.pem
openssl x509 -req -in loopA.csr -CA loopBself.pem -CAkey loopB.key -days 3650 -extfile loop.ext \
    -set_serial 0x1111 -out loopA.pem
openssl x509 -req -in loopB.csr -CA loopA.pem -CAkey loopA.key -days 3650 -extfile loop.ext \
    -set_serial 0x2222 -out loopB.pem
eckey loopLeaf; issue loopLeaf "loop-leaf.test" loopA leaf.ext

# Nine CAs in a row under root.
prev=root
for i in 1 2 3 4 5 6 7 8 9; do
    eckey deep$i; issue deep$i "Test Deep $i" $prev ca.ext; prev=deep$i
done
eckey deep8Leaf; issue deep8Leaf "deep8-leaf.test" deep8 leaf.ext
eckey deepLeaf; issue deepLeaf "deep-leaf.test" deep9 leaf.ext
echo done
