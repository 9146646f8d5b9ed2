#!/bin/sh
# Makes the chains of the trust tests with openssl, in the current folder:
# NAME.pem for each certificate, and NAME.key for the four leaves the live
# test serves (ekuClient, kuCertSign, rsa1024, sha1Leaf). Run in classes/:
# sh ../make_classes.sh. Keys are P-256 unless a case
# needs another. The root "root" is the only anchor; "inter" is a CA under
# it; every leaf is for the host name leaf.test.
#
#   good        leaf, serverAuth, digitalSignature
#   ekuClient   EKU clientAuth only           ekuEmpty    an empty EKU SEQUENCE
#   ekuAny      EKU anyExtendedKeyUsage       interEmail  CA with EKU emailProtection > interEmailLeaf
#   leafCa      leaf with cA TRUE, keyCertSign            kuCertSign  leaf, keyUsage keyCertSign only
#   badSan      a subjectAltName that does not decode      cnOnly      no SAN, CN leaf.test
#   sha1Leaf    SHA-1 signature               md5Leaf     MD5 signature
#   rsa1024     1024-bit RSA leaf
#   p192        P-192 key                     dsaLeaf     DSA key
#   sha1Inter   CA under root signed with ecdsa-with-SHA1 > sha1InterLeaf
#   critAki     critical authorityKeyIdentifier
#   serial0     serial number 0               serial21    a 21-octet serial number
#   emptyCa     CA with an empty subject > emptyCaLeaf
#   v1Inter     v1 CA under root > v1InterLeaf
#   root2       another root, untrusted; crossA "Test Inter" with inter's key signed by root2
#   rootCopy    the trusted root's name and key, expired (a sent copy)
#   rootX       the trusted root's name and key signed by root2 (cross-signed)
#   ncInter     CA under root, permitted DNS:.ok.test, excluded DNS:bad.ok.test
#               > ncGood (a.ok.test), ncOut (leaf.test), ncExcl (x.bad.ok.test)
set -e

printf '[req]\ndistinguished_name = dn\n[dn]\n' > req.cnf

eckey() { openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:${2:-P-256}" -out "$1.key"; }
rsakey() { openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1.key"; }
# cert NAME SUBJECT ISSUER(or -) EXTTEXT [DIGEST] [SERIAL] [DAYS]
cert() {
    printf '%b' "$4" > "$1.ext"
    openssl req -new -key "$1.key" -subj "$2" -config req.cnf -out "$1.csr"
    if [ "$3" = "-" ]; then
        signer="-signkey $1.key"
    else
        signer="-CA $3.pem -CAkey $3.key"
    fi
    # shellcheck disable=SC2086
    openssl x509 -req -in "$1.csr" $signer -days "${7:-3650}" "-${5:-sha256}" \
        ${4:+-extfile "$1.ext"} -set_serial "${6:-0x$(openssl rand -hex 8)}" -out "$1.pem"
}

CA='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
LEAFBASE='basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
SAN='subjectAltName=DNS:leaf.test\n'
LEAF="${LEAFBASE}keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n${SAN}"

eckey root; cert root /CN=Trust\ Root - "$CA"
eckey inter; cert inter /CN=Trust\ Inter root "$CA"
leaf() { eckey "$1" "$4"; cert "$1" "/CN=leaf.test" "${3:-inter}" "$2" "$5" "$6"; }

leaf good "$LEAF"
leaf ekuClient "${LEAFBASE}keyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n${SAN}"
leaf ekuEmpty "${LEAFBASE}keyUsage=digitalSignature\n2.5.29.37=DER:3000\n${SAN}"
leaf ekuAny "${LEAFBASE}keyUsage=digitalSignature\nextendedKeyUsage=anyExtendedKeyUsage\n${SAN}"
eckey interEmail; cert interEmail /CN=Trust\ Email\ CA root "${CA}extendedKeyUsage=emailProtection\n"
leaf interEmailLeaf "$LEAF" interEmail
leaf leafCa "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n${SAN}"
leaf kuCertSign "${LEAFBASE}keyUsage=critical,keyCertSign\nextendedKeyUsage=serverAuth\n${SAN}"
leaf badSan "${LEAFBASE}keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n2.5.29.17=DER:3006820972\n"
leaf cnOnly "${LEAFBASE}keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
leaf sha1Leaf "$LEAF" inter P-256 sha1
leaf p192 "$LEAF" inter P-192
rsakey rsa1024 1024; cert rsa1024 /CN=leaf.test inter "$LEAF"
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param
openssl genpkey -paramfile dsa.param -out dsaLeaf.key; cert dsaLeaf /CN=leaf.test inter "$LEAF"
rsakey rsaInter 2048; cert rsaInter /CN=Trust\ RSA\ Inter root "$CA"
rsakey md5Leaf 2048; cert md5Leaf /CN=leaf.test rsaInter "$LEAF" md5
eckey sha1Inter; cert sha1Inter /CN=Trust\ SHA1\ Inter root "$CA" sha1
leaf sha1InterLeaf "$LEAF" sha1Inter
leaf critAki "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=critical,keyid\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n${SAN}"
leaf serial0 "$LEAF" inter P-256 sha256 0
leaf serial21 "$LEAF" inter P-256 sha256 0x0102030405060708090a0b0c0d0e0f101112131415
eckey emptyCa; cert emptyCa / root "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
leaf emptyCaLeaf "$LEAF" emptyCa
eckey v1Inter; cert v1Inter /CN=Trust\ V1\ Inter root ""
leaf v1InterLeaf "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n${SAN}" v1Inter

# Backtracking and anchors.
eckey root2; cert root2 /CN=Trust\ Root\ Two - "$CA"
cp inter.key crossA.key; cert crossA /CN=Trust\ Inter root2 "$CA"
cp root.key rootCopy.key; cert rootCopy /CN=Trust\ Root - "$CA" sha256 "" 1
cp root.key rootX.key; cert rootX /CN=Trust\ Root root2 "$CA"

# Name constraints on an intermediate.
eckey ncInter
cert ncInter /CN=Trust\ NC\ Inter root "${CA}nameConstraints=critical,permitted;DNS:.ok.test,excluded;DNS:bad.ok.test\n"
NCLEAF="${LEAFBASE}keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
eckey ncGood; cert ncGood /CN=a.ok.test ncInter "${NCLEAF}subjectAltName=DNS:a.ok.test\n"
eckey ncOut; cert ncOut /CN=leaf.test ncInter "${NCLEAF}${SAN}"
eckey ncExcl; cert ncExcl /CN=x.bad.ok.test ncInter "${NCLEAF}subjectAltName=DNS:x.bad.ok.test\n"
eckey ncCn; cert ncCn /CN=leaf.test ncInter "${NCLEAF}"
rm -f ./*.csr ./*.ext dsa.param req.cnf
for k in ./*.key; do
    case "$k" in
        ./ekuClient.key | ./kuCertSign.key | ./rsa1024.key | ./sha1Leaf.key) ;;
        *) rm "$k" ;;
    esac
done
echo done
