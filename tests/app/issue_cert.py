#!/usr/bin/python3
"""Issues a server certificate for the downloader's tests, signed by a test CA.

    issue_cert.py CA_CERT CA_KEY OUT_CHAIN OUT_KEY [options]

    --valid FROM,TO        validity in days from now (default -1,2)
    --dns NAME             the subjectAltName's DNS name (default localhost,
                           with IP 127.0.0.1)
    --key-usage USES       keyUsage, comma-separated names of the
                           cryptography module (e.g. key_cert_sign)
    --constrained DOMAIN   issue through an intermediate CA whose name
                           constraints permit only DOMAIN

OUT_CHAIN receives the certificate, then the intermediate when there is one.
Uses Debian's python3-cryptography (run with /usr/bin/python3).
"""

import argparse
import datetime
import ipaddress

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

parser = argparse.ArgumentParser()
parser.add_argument("ca_cert")
parser.add_argument("ca_key")
parser.add_argument("out_chain")
parser.add_argument("out_key")
parser.add_argument("--valid", default="-1,2")
parser.add_argument("--dns", default="localhost")
parser.add_argument("--key-usage", default="")
parser.add_argument("--constrained", default="")
args = parser.parse_args()

with open(args.ca_cert, "rb") as f:
    issuer_cert = x509.load_pem_x509_certificate(f.read())
with open(args.ca_key, "rb") as f:
    issuer_key = serialization.load_pem_private_key(f.read(), None)
now = datetime.datetime.now(datetime.timezone.utc)


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def builder(subject_cn, key, issuer, not_before, not_after):
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]))
            .issuer_name(issuer.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                issuer.public_key()), False))


chain = []
if args.constrained:
    inter_key = new_key()
    inter = (builder("constrained-ca", inter_key, issuer_cert, now - datetime.timedelta(days=1),
                     now + datetime.timedelta(days=2))
             .add_extension(x509.BasicConstraints(ca=True, path_length=0), True)
             .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                          False), True)
             .add_extension(x509.NameConstraints(
                 permitted_subtrees=[x509.DNSName(args.constrained)], excluded_subtrees=None),
                 True)
             .sign(issuer_key, hashes.SHA256()))
    chain.append(inter)
    issuer_cert, issuer_key = inter, inter_key

start, end = (int(d) for d in args.valid.split(","))
key = new_key()
names = [x509.DNSName(args.dns)]
if args.dns == "localhost":
    names.append(x509.IPAddress(ipaddress.ip_address("127.0.0.1")))
leaf = (builder(args.dns, key, issuer_cert, now + datetime.timedelta(days=start),
                now + datetime.timedelta(days=end))
        .add_extension(x509.SubjectAlternativeName(names), False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False))
if args.key_usage:
    uses = {u: False for u in ("digital_signature", "content_commitment", "key_encipherment",
                               "data_encipherment", "key_agreement", "key_cert_sign",
                               "crl_sign", "encipher_only", "decipher_only")}
    for u in args.key_usage.split(","):
        uses[u] = True
    leaf = leaf.add_extension(x509.KeyUsage(**uses), True)
leaf = leaf.sign(issuer_key, hashes.SHA256())

with open(args.out_chain, "wb") as f:
    for cert in [leaf] + chain:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
with open(args.out_key, "wb") as f:
    f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))
