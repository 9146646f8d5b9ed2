#!/usr/bin/python3
# Makes the two profile cases of the trust tests that openssl's tools will not
# write, into classes/ (run from this folder: /usr/bin/python3 make_profile.py;
# needs python3-cryptography):
#
#   profRoot   a P-256 root of its own (the anchor of the two leaves below;
#              the key of make_classes.sh's root is not kept)
#   dupExt     leaf.test under profRoot carrying extendedKeyUsage twice: the
#              TBSCertificate is rebuilt by hand with the copy appended to
#              its extensions and signed again with profRoot's key
#   rsa2052    leaf.test under profRoot with a 2052-bit RSA modulus
#
# The keys are not kept.
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOT_BEFORE = datetime.datetime(2026, 1, 1)
NOT_AFTER = NOT_BEFORE + datetime.timedelta(days=3650)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "classes")


def cn(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def builder(subject, key, issuer, issuer_key, ca):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                        critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
             issuer_key.public_key()), critical=False))
    if ca:
        return b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                              False, False), critical=True)
    return (b.add_extension(x509.KeyUsage(True, False, True, False, False, False, False, False,
                                          False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("leaf.test")]),
                           critical=False))


# ---- DER by hand ----

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def read_tlv(data, pos):
    """(tag, content start, end) of the element at pos."""
    tag = data[pos]
    n = data[pos + 1]
    pos += 2
    if n & 0x80:
        count = n & 0x7f
        n = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + n


def children(data, start, end):
    out = []
    while start < end:
        _, content, stop = read_tlv(data, start)
        out.append(data[start:stop])
        start = stop
    return out


def with_extension_twice(cert, ext_oid, issuer_key):
    """cert's TBSCertificate with the extension ext_oid appended a second
    time, signed with issuer_key (ECDSA with SHA-256, as the original)."""
    der = cert.public_bytes(serialization.Encoding.DER)
    _, c, e = read_tlv(der, 0)
    tbs_der, alg_der, _ = children(der, c, e)
    _, c, e = read_tlv(tbs_der, 0)
    fields = children(tbs_der, c, e)
    assert fields[-1][0] == 0xa3
    _, c, e = read_tlv(fields[-1], 0)
    (seq,) = children(fields[-1], c, e)
    _, c, e = read_tlv(seq, 0)
    exts = children(seq, c, e)
    wanted = oid_tlv(ext_oid)
    copy = [x for x in exts if children(x, *read_tlv(x, 0)[1:])[0] == wanted]
    assert len(copy) == 1
    fields[-1] = tlv(0xa3, tlv(0x30, b"".join(exts + copy)))
    tbs = tlv(0x30, b"".join(fields))
    signature = issuer_key.sign(tbs, ec.ECDSA(hashes.SHA256()))
    return tlv(0x30, tbs + alg_der + tlv(0x03, b"\x00" + signature))


def oid_tlv(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    body = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7f]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7f))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


def write_pem(name, der):
    pem = x509.load_der_x509_certificate(der).public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(OUT, name + ".pem"), "wb") as f:
        f.write(pem)


def main():
    root_key = ec.generate_private_key(ec.SECP256R1())
    root_name = cn("Trust Profile Root")
    root = builder(root_name, root_key, root_name, root_key, True).sign(root_key,
                                                                       hashes.SHA256())
    write_pem("profRoot", root.public_bytes(serialization.Encoding.DER))

    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = builder(cn("leaf.test"), leaf_key, root_name, root_key, False).sign(
        root_key, hashes.SHA256())
    write_pem("dupExt", with_extension_twice(leaf, "2.5.29.37", root_key))

    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2052)
    assert rsa_key.key_size == 2052
    leaf = builder(cn("leaf.test"), rsa_key, root_name, root_key, False).sign(
        root_key, hashes.SHA256())
    write_pem("rsa2052", leaf.public_bytes(serialization.Encoding.DER))
    print("done")


if __name__ == "__main__":
    main()
