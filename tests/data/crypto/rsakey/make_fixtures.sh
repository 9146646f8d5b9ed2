#!/usr/bin/env bash
# Makes the RSA key fixtures of tests/crypto/pk/RsaKeyTest.cpp with openssl
# and python3-cryptography (run from this folder; the output is committed).
#  <k>.pkcs1.der/.pem   openssl rsa -traditional          (RSAPrivateKey)
#  <k>.pkcs8.der/.pem   openssl pkcs8 -topk8 -nocrypt / openssl pkey  (PrivateKeyInfo)
#  <k>.spki.der/.pem    openssl rsa -pubout               (SubjectPublicKeyInfo)
#  <k>.rsapub.der/.pem  openssl rsa -RSAPublicKey_out     (RSAPublicKey)
#  <k>.jwk, <k>.xml     the numbers as JWK and <RSAKeyValue>, written by python
#  <k>.numbers          N, E, D, P, Q, DP, DQ, QI in hex, written by python
# Keys: rsa1024 rsa2048 rsa3072 rsa4096 (e = 65537) and rsa2048e3 (e = 3).
# Refused keys: three_prime.* (three primes) and qflip.* (one bit of q flipped).
# short_d.*: a 2048-bit key whose d and a CRT number are shorter than their
# padded size, with short_d.xmlout the XML text our writer must produce (found
# by generating keys until one fits: this takes minutes).
# ku.pkcs8.der: rsa1024.pkcs8.der with a key-usage attribute (usage byte 80).
# pss.spki.der: an RSASSA-PSS public key (algorithm OID 1.2.840.113549.1.1.10).
set -euo pipefail
cd "$(dirname "$0")"

forms() {  # <name> <private key file>
    local k=$1 in=$2
    openssl rsa -in "$in" -traditional -outform DER -out "$k.pkcs1.der"
    openssl rsa -in "$in" -traditional -out "$k.pkcs1.pem"
    # (pkey -outform DER writes the traditional form of an RSA key)
    openssl pkcs8 -topk8 -nocrypt -in "$in" -outform DER -out "$k.pkcs8.der"
    openssl pkey -in "$in" -out "$k.pkcs8.pem"
    openssl rsa -in "$in" -pubout -outform DER -out "$k.spki.der"
    openssl rsa -in "$in" -pubout -out "$k.spki.pem"
    openssl rsa -in "$in" -RSAPublicKey_out -outform DER -out "$k.rsapub.der"
    openssl rsa -in "$in" -RSAPublicKey_out -out "$k.rsapub.pem"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for bits in 1024 2048 3072 4096; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$tmp/rsa$bits.pem"
    forms "rsa$bits" "$tmp/rsa$bits.pem"
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 \
    -out "$tmp/rsa2048e3.pem"
forms rsa2048e3 "$tmp/rsa2048e3.pem"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3 \
    -out "$tmp/three.pem"
openssl rsa -in "$tmp/three.pem" -traditional -outform DER -out three_prime.pkcs1.der
openssl pkcs8 -topk8 -nocrypt -in "$tmp/three.pem" -outform DER -out three_prime.pkcs8.der
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out "$tmp/pss.pem"
openssl pkey -in "$tmp/pss.pem" -pubout -outform DER -out pss.spki.der

/usr/bin/python3 - <<'PY'
import base64, json
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b

def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body

def der_int(v):
    b = v.to_bytes(v.bit_length() // 8 + 1, "big")  # one spare byte keeps it positive
    while len(b) > 1 and b[0] == 0 and b[1] < 0x80:
        b = b[1:]
    return tlv(0x02, b)

def parse(der):  # the elements of the outer SEQUENCE, as (tag, content)
    def read(buf, i):
        tag = buf[i]; n = buf[i + 1]; i += 2
        if n & 0x80:
            k = n & 0x7f; n = int.from_bytes(buf[i:i + k], "big"); i += k
        return tag, buf[i:i + n], i + n
    tag, body, _ = read(der, 0)
    out, i = [], 0
    while i < len(body):
        t, c, i = read(body, i)
        out.append((t, c))
    return out

def b64u(v):
    return base64.urlsafe_b64encode(v.to_bytes((v.bit_length() + 7) // 8, "big")).rstrip(b"=").decode()

def b64(v, size=0):
    return base64.b64encode(v.to_bytes(max(size, (v.bit_length() + 7) // 8), "big")).decode()

NAMES = ["n", "e", "d", "p", "q", "dp", "dq", "qi"]

def write_texts(name, nums):
    with open(name + ".numbers", "w") as f:
        for k in NAMES:
            f.write("%s = %x\n" % (k.upper(), nums[k]))
    jwk = {"kty": "RSA"}
    jwk.update({k: b64u(nums[k]) for k in NAMES})
    with open(name + ".jwk", "w") as f:
        json.dump(jwk, f, indent=1)
    tags = [("Modulus", "n"), ("Exponent", "e"), ("P", "p"), ("Q", "q"), ("DP", "dp"),
            ("DQ", "dq"), ("InverseQ", "qi"), ("D", "d")]
    with open(name + ".xml", "w") as f:
        f.write("<RSAKeyValue>" + "".join("<%s>%s</%s>" % (t, b64(nums[k]), t) for t, k in tags)
                + "</RSAKeyValue>\n")

def numbers_of(key):
    pn = key.private_numbers()
    return {"n": pn.public_numbers.n, "e": pn.public_numbers.e, "d": pn.d, "p": pn.p,
            "q": pn.q, "dp": pn.dmp1, "dq": pn.dmq1, "qi": pn.iqmp}

def pkcs1(nums):
    return tlv(0x30, der_int(0) + b"".join(der_int(nums[k]) for k in NAMES))

def pkcs8(inner, attrs=b""):
    alg = tlv(0x30, bytes.fromhex("06092a864886f70d010101") + b"\x05\x00")
    return tlv(0x30, der_int(0) + alg + tlv(0x04, inner) + attrs)

for k in ["rsa1024", "rsa2048", "rsa3072", "rsa4096", "rsa2048e3"]:
    key = serialization.load_der_private_key(open(k + ".pkcs8.der", "rb").read(), None)
    write_texts(k, numbers_of(key))

# Three primes: the first two primes and their CRT numbers, as a loader sees them.
parts = parse(open("three_prime.pkcs1.der", "rb").read())
vals = [int.from_bytes(c, "big") for t, c in parts[1:9]]
write_texts("three_prime", dict(zip(NAMES, vals)))

# One bit of q flipped.
nums = numbers_of(serialization.load_der_private_key(open("rsa2048.pkcs8.der", "rb").read(), None))
nums["q"] ^= 1 << 300
der = pkcs1(nums)
open("qflip.pkcs1.der", "wb").write(der)
open("qflip.pkcs8.der", "wb").write(pkcs8(der))
write_texts("qflip", nums)

# A key whose d and one CRT number are shorter than 256 and 128 bytes.
while True:
    key = rsa.generate_private_key(65537, 2048)
    nums = numbers_of(key)
    if nums["d"].bit_length() <= 2040 and min(nums[k].bit_length() for k in ["dp", "dq", "qi"]) <= 1016:
        break
write_texts("short_d", nums)
open("short_d.pkcs1.der", "wb").write(pkcs1(nums))
pad = {"n": 256, "e": 0, "d": 256, "p": 128, "q": 128, "dp": 128, "dq": 128, "qi": 128}
order = [("Modulus", "n"), ("Exponent", "e"), ("D", "d"), ("P", "p"), ("Q", "q"), ("DP", "dp"),
         ("DQ", "dq"), ("InverseQ", "qi")]
with open("short_d.xmlout", "w", newline="") as f:
    f.write("<RSAKeyValue>" + "".join("\r\n\t<%s>%s</%s>" % (t, b64(nums[k], pad[k]), t)
                                      for t, k in order) + "\r\n</RSAKeyValue>")

# Key usage attribute: [0] { SEQUENCE { keyUsage, SET { BIT STRING 07 80 } } }.
attr = tlv(0x30, bytes.fromhex("0603551d0f") + tlv(0x31, bytes.fromhex("03020780")))
inner = parse(open("rsa1024.pkcs8.der", "rb").read())[2][1]
open("ku.pkcs8.der", "wb").write(pkcs8(inner, tlv(0xa0, attr)))
PY
# openssl reads the hand-made keys (the inconsistent one only as structure).
openssl pkey -inform DER -in ku.pkcs8.der -noout
openssl asn1parse -inform DER -in qflip.pkcs8.der -noout
openssl pkey -inform DER -in short_d.pkcs1.der -noout
