#!/usr/bin/python3
# Makes the name-constraint grid and the random path-building graphs of the
# trust tests, with openssl's verdict on each case:
#
#   nc_certs.txt   "name base64-DER" per certificate (root, CAs, leaves)
#   nc_cases.txt   "leaf ca type openssl" per case (openssl: 1 verifies, 0 not)
#   graphs.txt     per graph: "graph N", "trusted E...", then one line per
#                  certificate sent, leaf first:
#                  "cert NAME SUBJECT ISSUER FLAGS base64-DER"
#                  (FLAGS: "-" or letters: x expired, n no basicConstraints,
#                  e EKU emailProtection only), "roots" and one
#                  "root NAME base64-DER" per trusted entity, "openssl 0|1"
#
# Run from this folder: /usr/bin/python3 make_grids.py (needs openssl and
# python3-cryptography). Keys are P-256 and made once per entity.
import base64
import datetime
import ipaddress
import os
import random
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime(2026, 1, 1)
GOOD = (NOW - datetime.timedelta(days=1), NOW + datetime.timedelta(days=3650))
EXPIRED = (NOW - datetime.timedelta(days=400), NOW - datetime.timedelta(days=30))


def name(*parts):
    return x509.Name([x509.NameAttribute(oid, value) for oid, value in parts])


def cn(text):
    return name((NameOID.COMMON_NAME, text))


def make(subject, subject_key, issuer, issuer_key, ca, serial, sans=None, nc=None,
         validity=GOOD, no_bc=False, eku=ExtendedKeyUsageOID.SERVER_AUTH):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key()).serial_number(serial)
         .not_valid_before(validity[0]).not_valid_after(validity[1]))
    if not no_bc:
        b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                          False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                          False), critical=True)
    if eku is not None:
        b = b.add_extension(x509.ExtendedKeyUsage([eku]), critical=False)
    b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()),
                        critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
        issuer_key.public_key()), critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if nc is not None:
        b = b.add_extension(nc, critical=True)
    return b.sign(issuer_key, hashes.SHA256())


def der64(cert):
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode()


def openssl_verdicts(tmp, trusted, untrusted, leaves, extra=()):
    """openssl verify's verdict for each leaf: a list of booleans."""
    def write(fname, certs):
        path = os.path.join(tmp, fname)
        with open(path, "w") as f:
            f.write("".join(pem(c) for c in certs))
        return path
    cmd = ["openssl", "verify", "-attime", str(int((NOW + datetime.timedelta(days=10))
                                                   .replace(tzinfo=datetime.timezone.utc)
                                                   .timestamp())),
           "-CAfile", write("trust.pem", trusted)] + list(extra)
    if untrusted:
        cmd += ["-untrusted", write("untrusted.pem", untrusted)]
    files = [write("leaf%d.pem" % i, [leaf]) for i, leaf in enumerate(leaves)]
    out = subprocess.run(cmd + files, capture_output=True, text=True).stdout
    return [("%s: OK" % f) in out for f in files]


def nc_grid(tmp):
    key = ec.generate_private_key(ec.SECP256R1())
    ca_key = ec.generate_private_key(ec.SECP256R1())
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    root_name = cn("NC Grid Root")
    root = make(root_name, key, root_name, key, True, 1)
    certs = [("root", root)]
    cases = []
    us_acme = [(NameOID.COUNTRY_NAME, "US"), (NameOID.ORGANIZATION_NAME, "Acme")]
    grid = {
        "dns": (
            [x509.DNSName("example.com"), x509.DNSName(".example.com"),
             x509.DNSName("EXAMPLE.COM"), x509.DNSName("b.example.com")],
            [x509.DNSName(n) for n in ["example.com", "www.example.com", "a.b.example.com",
                                       "WWW.Example.Com", "badexample.com", "example.org",
                                       "example.com.evil.test", "b.example.com"]]),
        "ip": (
            [x509.IPAddress(ipaddress.ip_network(n)) for n in
             ["10.0.0.0/8", "192.168.1.0/24", "10.1.2.3/32", "2001:db8::/32"]],
            [x509.IPAddress(ipaddress.ip_address(n)) for n in
             ["10.1.2.3", "10.200.0.1", "11.0.0.1", "192.168.1.77", "192.168.2.1",
              "2001:db8::1", "2001:db9::1"]]),
        "email": (
            [x509.RFC822Name(n) for n in ["example.com", ".example.com", "user@example.com",
                                          "EXAMPLE.COM"]],
            [x509.RFC822Name(n) for n in ["user@example.com", "User@example.com",
                                          "user@EXAMPLE.com", "user@sub.example.com",
                                          "user@example.org", "other@example.com"]]),
        "dn": (
            [x509.DirectoryName(name(*us_acme)),
             x509.DirectoryName(name((NameOID.COUNTRY_NAME, "US"))),
             x509.DirectoryName(name(*us_acme, (NameOID.ORGANIZATIONAL_UNIT_NAME, "Web")))],
            [name(*us_acme, (NameOID.COMMON_NAME, "x")),
             name((NameOID.COUNTRY_NAME, "US"), (NameOID.ORGANIZATION_NAME, "acme"),
                  (NameOID.COMMON_NAME, "x")),
             name((NameOID.COUNTRY_NAME, "US"), (NameOID.ORGANIZATION_NAME, "Other"),
                  (NameOID.COMMON_NAME, "x")),
             name((NameOID.COUNTRY_NAME, "GB"), (NameOID.ORGANIZATION_NAME, "Acme"),
                  (NameOID.COMMON_NAME, "x")),
             name(*us_acme, (NameOID.ORGANIZATIONAL_UNIT_NAME, "Web"),
                  (NameOID.COMMON_NAME, "x")),
             name((NameOID.COUNTRY_NAME, "US"))]),
    }
    serial = 100
    for kind, (bases, names) in grid.items():
        for bi, base in enumerate(bases):
            for mode in ("permitted", "excluded"):
                ca_name = "ca_%s_%d_%s" % (kind, bi, mode)
                nc = x509.NameConstraints(permitted_subtrees=[base] if mode == "permitted"
                                          else None,
                                          excluded_subtrees=[base] if mode == "excluded"
                                          else None)
                serial += 1
                ca = make(cn(ca_name), ca_key, root_name, key, True, serial, nc=nc)
                certs.append((ca_name, ca))
                leaves = []
                for ni, n in enumerate(names):
                    serial += 1
                    leaf_name = "%s_leaf%d" % (ca_name, ni)
                    if kind == "dn":
                        leaf = make(n, leaf_key, cn(ca_name), ca_key, False, serial)
                    else:
                        leaf = make(cn("nc leaf"), leaf_key, cn(ca_name), ca_key, False,
                                    serial, sans=[n])
                    certs.append((leaf_name, leaf))
                    leaves.append((leaf_name, leaf))
                verdicts = openssl_verdicts(tmp, [root], [ca], [l for _, l in leaves])
                for (leaf_name, _), ok in zip(leaves, verdicts):
                    cases.append("%s %s %s %d" % (leaf_name, ca_name, kind, ok))
    with open("nc_certs.txt", "w") as f:
        f.write("".join("%s %s\n" % (n, der64(c)) for n, c in certs))
    with open("nc_cases.txt", "w") as f:
        f.write("\n".join(cases) + "\n")


def graphs(tmp, count, rng):
    out = []
    keys = [ec.generate_private_key(ec.SECP256R1()) for _ in range(7)]
    serial = 1000
    for g in range(count):
        num_cas = rng.randint(2, 5)
        entities = ["G%d_CA%d" % (g, i) for i in range(num_cas)]
        trusted = rng.sample(range(num_cas), rng.randint(1, 2))
        leaf_issuer = rng.randrange(num_cas)
        certs = []
        serial += 1
        leaf = make(cn("G%d leaf" % g), keys[6], cn(entities[leaf_issuer]),
                    keys[leaf_issuer], False, serial, sans=[x509.DNSName("leaf.test")])
        certs.append(("g%d_leaf" % g, "L", str(leaf_issuer), "-", leaf))
        for c in range(rng.randint(1, 9)):
            s = rng.randrange(num_cas)
            i = rng.randrange(num_cas)
            flags = ""
            r = rng.random()
            if r < 0.12:
                flags = "x"
            elif r < 0.22:
                flags = "n"
            elif r < 0.30:
                flags = "e"
            serial += 1
            cert = make(cn(entities[s]), keys[s], cn(entities[i]), keys[i], True, serial,
                        validity=EXPIRED if flags == "x" else GOOD, no_bc=flags == "n",
                        eku=ExtendedKeyUsageOID.EMAIL_PROTECTION if flags == "e" else None)
            certs.append(("g%d_c%d" % (g, c), str(s), str(i), flags or "-", cert))
        rest = certs[1:]
        rng.shuffle(rest)
        certs = certs[:1] + rest
        roots = []
        for t in trusted:
            serial += 1
            roots.append(("g%d_root%d" % (g, t), t,
                          make(cn(entities[t]), keys[t], cn(entities[t]), keys[t], True,
                               serial, eku=None)))
        ok = openssl_verdicts(tmp, [r for _, _, r in roots], [c[4] for c in certs[1:]],
                              [certs[0][4]], ["-purpose", "sslserver"])[0]
        out.append("graph %d" % g)
        out.append("trusted " + " ".join(str(t) for t in trusted))
        for n, s, i, flags, cert in certs:
            out.append("cert %s %s %s %s %s" % (n, s, i, flags, der64(cert)))
        for n, t, r in roots:
            out.append("root %s %s" % (n, der64(r)))
        out.append("openssl %d" % ok)
    with open("graphs.txt", "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    rng = random.Random(20261213)
    with tempfile.TemporaryDirectory() as tmp:
        nc_grid(tmp)
        graphs(tmp, 100, rng)


main()
