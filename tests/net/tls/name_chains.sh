#!/bin/sh
# Makes the chains of the server-name tests with openssl, in the current
# folder: NAME.pem for each certificate (its key NAME.key; the leaves share
# one). Every chain ends at "root", the one trusted root; keys are P-256.
# Python (with Debian's python3-cryptography) spells an internationalised
# name in Punycode and writes the requests whose CN is a BMPString.
#
# The CN and the host name, under caExLocal (excluded DNS:localhost):
#   ipSanCn    CN test.localhost, subjectAltName IP:127.0.0.1 only
#   cnOnlyEx   CN test.localhost, no subjectAltName
#   cnLocal    CN localhost (one label), no subjectAltName
#   cnBmpEx    CN test.localhost as a BMPString, no subjectAltName
#   ipSanOk    CN web.example, subjectAltName IP:127.0.0.1 only
#   cnOnlyOk   CN web.example, no subjectAltName
#   cnBmpOk    CN web.example as a BMPString, no subjectAltName
#   mailSanOk  CN web.example, subjectAltName email:a@web.example only
#   uriSanOk   CN web.example, subjectAltName URI:https://web.example/ only
#   mailSanCn  CN test.localhost, subjectAltName email:a@web.example only
# Wildcards, under caExBar (excluded DNS:bar.example.com):
#   wildBar    *.example.com             wildOther  *.other.example
#   wildCn     CN *.example.com, no subjectAltName
# Malformed and misplaced constraints:
#   caDotDot   permitted DNS:..example.com          > dotDotLeaf (a.example.com)
#   caDot      permitted DNS:.example.com           > dotLeaf (a.example.com)
#   caMailDot  permitted email:user@.example.com    > mailDotLeaf
#   caPlain    no constraints > eeNcCrit, eeNcPlain (nameConstraints in the
#              leaf, critical and not), plainLeaf
#   caPermEx   permitted DNS:example.com, email:example.com
#              > badDnsLeaf (ok.example.com and bad..example.com),
#                badMailLeaf (a..b@example.com), goodNamesLeaf
#   caEmpty    nameConstraints an empty SEQUENCE     > emptyLeaf
#   caEmptyLists  both lists present and empty       > emptyListsLeaf
# The CN beside the subjectAltName, under caPlain:
#   cnIpHex 0x7f000001, cnIpZeros 127.000.000.001, cnIpOther 10.0.0.1,
#   cnIpSame 127.0.0.1 (all with IP:127.0.0.1); cnIp6Upper 2001:DB8::1,
#   cnIp6Long 2001:0db8:0:0:0:0:0:1 (with IP:2001:db8::1); cnPunyOther
#   xn--bcher-kva.example, cnUtf8Other bücher.example (with DNS:other.example);
#   cnUtf8Same bücher.example, cnPunySame XN--BCHER-KVA.example (with the
#   Punycode name); cnPlainOther cn.example (with DNS:alt.example); cnSame
#   www.example; cnOrg "My Server" (with DNS:www.example); cnIpDns 127.0.0.1
#   (with DNS:test.localhost); cnIpOnly 127.0.0.1 (no subjectAltName)
# An excluded address, under caExIp (excluded IP:10.0.0.8/32):
#   ipTen IP:10.0.0.10, ipEight IP:10.0.0.8
# The depth: root > d1 > ... > d9; deep8 under d8, deep9 under d9.
set -e

printf '[req]\ndistinguished_name = dn\n[dn]\n' > req.cnf

eckey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
# The leaves share one key; each CA has its own.
eckey leafkey
serial=4096
# sign NAME ISSUER(or -) EXTTEXT: NAME.csr into NAME.pem
sign() {
    serial=$((serial + 1))
    printf '%b' "$3" > "$1.ext"
    if [ "$2" = "-" ]; then
        signer="-signkey $1.key"
    else
        signer="-CA $2.pem -CAkey $2.key"
    fi
    # shellcheck disable=SC2086
    openssl x509 -req -in "$1.csr" $signer -days 3650 -sha256 -extfile "$1.ext" \
        -set_serial "$serial" -out "$1.pem"
}
# cert NAME SUBJECT ISSUER EXTTEXT
cert() {
    case "$4" in
        *CA:TRUE*) eckey "$1" ;;
        *) cp leafkey.key "$1.key" ;;
    esac
    openssl req -new -utf8 -key "$1.key" -subj "$2" -config req.cnf -out "$1.csr"
    sign "$1" "$3" "$4"
}
# bmpcert NAME CN ISSUER EXTTEXT: the CN as a BMPString
bmpcert() {
    cp leafkey.key "$1.key"
    /usr/bin/python3 - "$1" "$2" <<'EOF'
import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID
name, cn = sys.argv[1], sys.argv[2]
with open(name + ".key", "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)
subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn, _type=_ASN1Type.BMPString)])
csr = x509.CertificateSigningRequestBuilder().subject_name(subject).sign(key, hashes.SHA256())
with open(name + ".csr", "wb") as f:
    f.write(csr.public_bytes(serialization.Encoding.PEM))
EOF
    sign "$1" "$3" "$4"
}

CA='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
LEAF='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n'
PUNY="xn--$(/usr/bin/python3 -c 'print("bücher".encode("punycode").decode())').example"

cert root "/CN=Names Root" - "$CA"

cert caExLocal "/CN=Names CA excluding localhost" root "${CA}nameConstraints=critical,excluded;DNS:localhost\n"
cert ipSanCn /CN=test.localhost caExLocal "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnOnlyEx /CN=test.localhost caExLocal "$LEAF"
cert cnLocal /CN=localhost caExLocal "$LEAF"
bmpcert cnBmpEx test.localhost caExLocal "$LEAF"
cert ipSanOk /CN=web.example caExLocal "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnOnlyOk /CN=web.example caExLocal "$LEAF"
bmpcert cnBmpOk web.example caExLocal "$LEAF"
cert mailSanOk /CN=web.example caExLocal "${LEAF}subjectAltName=email:a@web.example\n"
cert uriSanOk /CN=web.example caExLocal "${LEAF}subjectAltName=URI:https://web.example/\n"
cert mailSanCn /CN=test.localhost caExLocal "${LEAF}subjectAltName=email:a@web.example\n"

cert caExBar "/CN=Names CA excluding bar" root "${CA}nameConstraints=critical,excluded;DNS:bar.example.com\n"
cert wildBar "/CN=*.example.com" caExBar "${LEAF}subjectAltName=DNS:*.example.com\n"
cert wildOther "/CN=*.other.example" caExBar "${LEAF}subjectAltName=DNS:*.other.example\n"
cert wildCn "/CN=*.example.com" caExBar "$LEAF"

cert caDotDot "/CN=Names CA dot dot" root "${CA}nameConstraints=critical,permitted;DNS:..example.com\n"
cert dotDotLeaf /CN=a.example.com caDotDot "${LEAF}subjectAltName=DNS:a.example.com\n"
cert caDot "/CN=Names CA dot" root "${CA}nameConstraints=critical,permitted;DNS:.example.com\n"
cert dotLeaf /CN=a.example.com caDot "${LEAF}subjectAltName=DNS:a.example.com\n"
cert caMailDot "/CN=Names CA mail dot" root "${CA}nameConstraints=critical,permitted;email:user@.example.com\n"
cert mailDotLeaf /CN=a.example.com caMailDot "${LEAF}subjectAltName=DNS:a.example.com,email:user@a.example.com\n"
cert caPlain "/CN=Names CA" root "$CA"
cert eeNcCrit /CN=ee.example caPlain "${LEAF}subjectAltName=DNS:ee.example\nnameConstraints=critical,permitted;DNS:example\n"
cert eeNcPlain /CN=ee.example caPlain "${LEAF}subjectAltName=DNS:ee.example\nnameConstraints=permitted;DNS:example\n"
cert plainLeaf /CN=ee.example caPlain "${LEAF}subjectAltName=DNS:ee.example\n"
cert caPermEx "/CN=Names CA permitting example.com" root "${CA}nameConstraints=critical,permitted;DNS:example.com,permitted;email:example.com\n"
cert badDnsLeaf /CN=ok.example.com caPermEx "${LEAF}subjectAltName=DNS:ok.example.com,DNS:bad..example.com\n"
cert badMailLeaf /CN=ok.example.com caPermEx "${LEAF}subjectAltName=DNS:ok.example.com,email:a..b@example.com\n"
cert goodNamesLeaf /CN=ok.example.com caPermEx "${LEAF}subjectAltName=DNS:ok.example.com,email:a.b@example.com\n"
cert caEmpty "/CN=Names CA empty" root "${CA}2.5.29.30=critical,DER:3000\n"
cert emptyLeaf /CN=ok.example.com caEmpty "${LEAF}subjectAltName=DNS:ok.example.com\n"
cert caEmptyLists "/CN=Names CA empty lists" root "${CA}2.5.29.30=critical,DER:3004a000a100\n"
cert emptyListsLeaf /CN=ok.example.com caEmptyLists "${LEAF}subjectAltName=DNS:ok.example.com\n"

cert cnIpHex /CN=0x7f000001 caPlain "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnIpZeros /CN=127.000.000.001 caPlain "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnIpOther /CN=10.0.0.1 caPlain "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnIpSame /CN=127.0.0.1 caPlain "${LEAF}subjectAltName=IP:127.0.0.1\n"
cert cnIp6Upper /CN=2001:DB8::1 caPlain "${LEAF}subjectAltName=IP:2001:db8::1\n"
cert cnIp6Long /CN=2001:0db8:0:0:0:0:0:1 caPlain "${LEAF}subjectAltName=IP:2001:db8::1\n"
cert cnPunyOther "/CN=$PUNY" caPlain "${LEAF}subjectAltName=DNS:other.example\n"
cert cnUtf8Other /CN=bücher.example caPlain "${LEAF}subjectAltName=DNS:other.example\n"
cert cnUtf8Same /CN=bücher.example caPlain "${LEAF}subjectAltName=DNS:$PUNY\n"
cert cnPunySame /CN=XN--BCHER-KVA.example caPlain "${LEAF}subjectAltName=DNS:$PUNY\n"
cert cnPlainOther /CN=cn.example caPlain "${LEAF}subjectAltName=DNS:alt.example\n"
cert cnSame /CN=www.example caPlain "${LEAF}subjectAltName=DNS:www.example\n"
cert cnOrg "/CN=My Server" caPlain "${LEAF}subjectAltName=DNS:www.example\n"
cert cnIpDns /CN=127.0.0.1 caPlain "${LEAF}subjectAltName=DNS:test.localhost\n"
cert cnIpOnly /CN=127.0.0.1 caPlain "$LEAF"

cert caExIp "/CN=Names CA excluding 10.0.0.8" root "${CA}nameConstraints=critical,excluded;IP:10.0.0.8/255.255.255.255\n"
cert ipTen /CN=ten caExIp "${LEAF}subjectAltName=IP:10.0.0.10\n"
cert ipEight /CN=eight caExIp "${LEAF}subjectAltName=IP:10.0.0.8\n"

issuer=root
for i in 1 2 3 4 5 6 7 8 9; do
    cert "d$i" "/CN=Names Depth $i" "$issuer" "$CA"
    issuer="d$i"
done
cert deep8 /CN=deep.example d8 "${LEAF}subjectAltName=DNS:deep.example\n"
cert deep9 /CN=deep.example d9 "${LEAF}subjectAltName=DNS:deep.example\n"

rm -f ./*.csr ./*.ext req.cnf
echo "$PUNY" > puny.txt
echo done
