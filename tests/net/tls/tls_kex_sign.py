# Signs ServerKeyExchange contents the way a TLS server does, for the
# client's signature checks. argv: client random, server random, params (hex).
# Prints "cert <kind> <DER hex>" for the keys and "sig <case> <hex>" lines.
import datetime
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa, utils
from cryptography.x509.oid import NameOID

cr, sr, params = (bytes.fromhex(a) for a in sys.argv[1:4])
data = cr + sr + params


def cert_for(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
         .public_key(key.public_key()).serial_number(7)
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=2))
         .sign(key, hashes.SHA256()))
    return c.public_bytes(serialization.Encoding.DER).hex()


rsa_key = rsa.generate_private_key(65537, 2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
small_key = rsa.generate_private_key(65537, 1024)
dsa_key = dsa.generate_private_key(2048)
print("cert rsa", cert_for(rsa_key))
print("cert ec", cert_for(ec_key))
print("cert small", cert_for(small_key))
print("cert dsa", cert_for(dsa_key))


def pss(h):
    return padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size)


def raw_pkcs1(key, digest):
    n = key.public_key().public_numbers().n
    d = key.private_numbers().d
    k = (n.bit_length() + 7) // 8
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")


md5sha1 = hashlib.md5(data).digest() + hashlib.sha1(data).digest()
sigs = {
    "pkcs1-sha256": rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA256()),
    "pkcs1-sha1-as-sha256": rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA1()),
    "pkcs1-other-data": rsa_key.sign(data + b"x", padding.PKCS1v15(), hashes.SHA256()),
    "pkcs1-sha224": rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA224()),
    "pss-sha256": rsa_key.sign(data, pss(hashes.SHA256()), hashes.SHA256()),
    "pss-sha512": rsa_key.sign(data, pss(hashes.SHA512()), hashes.SHA512()),
    "ecdsa-sha256": ec_key.sign(data, ec.ECDSA(hashes.SHA256())),
    "ecdsa-sha384": ec_key.sign(data, ec.ECDSA(hashes.SHA384())),
    "tls10-rsa": raw_pkcs1(rsa_key, md5sha1),
    "tls10-ecdsa": ec_key.sign(hashlib.sha1(data).digest(),
                               ec.ECDSA(utils.Prehashed(hashes.SHA1()))),
    "dsa-sha256": dsa_key.sign(data, hashes.SHA256()),
    "dsa-sha1": dsa_key.sign(data, hashes.SHA1()),
    "dsa-other-data": dsa_key.sign(data + b"x", hashes.SHA256()),
    "tls10-dsa": dsa_key.sign(hashlib.sha1(data).digest(), utils.Prehashed(hashes.SHA1())),
    "small-pkcs1": small_key.sign(data, padding.PKCS1v15(), hashes.SHA256()),
}
# The last byte of s flipped: still well-formed DER.
flipped = bytearray(sigs["dsa-sha256"])
flipped[-1] ^= 1
sigs["dsa-sha256-flipped"] = bytes(flipped)
for name, sig in sigs.items():
    print("sig", name, sig.hex())
