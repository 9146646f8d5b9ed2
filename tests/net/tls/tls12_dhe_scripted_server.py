#!/usr/bin/env python3
"""A scripted TLS 1.2 DHE server for the client's checks of the group.

Accepts one connection on 127.0.0.1:PORT, reads the ClientHello and answers
with one record: ServerHello (TLS_DHE_RSA_WITH_AES_128_GCM_SHA256),
Certificate (a fresh self-signed RSA-2048 certificate), ServerKeyExchange
and ServerHelloDone. The ServerKeyExchange carries the group the mode names,
with a public value in [2, p-2], and is signed properly (rsa_pkcs1_sha256
over both randoms and the parameters, RFC 5246 7.4.3), so that only the
group is at fault:

  g1       ffdhe2048's p, g = 1
  gpm1     ffdhe2048's p, g = p - 1
  even-p   ffdhe2048's p + 1 (even), g = 2
  p1024    the 1024-bit MODP group of RFC 2409, g = 2
  good     ffdhe2048, g = 2 (the client goes on to its key exchange)

The mode cert-empty-entry sends the good group after a Certificate holding
one entry of no bytes instead of the certificate.

Then it reads what the client sends and writes the first alert as
"alert LEVEL DESCRIPTION" to OUT, "keyexchange" when a ClientKeyExchange
came first, or "none" when the client closed without either.

Usage: tls12_dhe_scripted_server.py PORT MODE OUT
"""

import datetime
import os
import socket
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

from tls_wire import handshake, read_record, recv_exact

P1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B2"
    "2514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9"
    "A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    16)


def ffdhe2048():
    pem = subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                          "group:ffdhe2048"], capture_output=True, check=True).stdout
    return serialization.load_pem_parameters(pem).parameter_numbers().p


def group(mode):
    if mode == "p1024":
        return P1024, 2
    p = ffdhe2048()
    return {"g1": (p, 1), "gpm1": (p, p - 1), "even-p": (p + 1, 2), "good": (p, 2),
            "cert-empty-entry": (p, 2)}[mode]


def be(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def vec(b, n):
    return len(b).to_bytes(n, "big") + b


def main():
    port, mode, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # Listening first: the test waits for the port, not for the keys.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(20)
    p, g = group(mode)
    key = rsa.generate_private_key(65537, 2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(9)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .sign(key, hashes.SHA256())).public_bytes(serialization.Encoding.DER)

    conn, _ = listener.accept()
    conn.settimeout(10)
    # The ClientHello: one record, random after the 4-byte header and the
    # 2-byte version.
    _, record = read_record(conn)
    client_random = record[6:38]
    server_random = os.urandom(32)
    hello = b"\x03\x03" + server_random + b"\x00" + b"\x00\x9e" + b"\x00"
    ys = pow(2, 12345, p) if p % 2 == 1 else 5
    params = vec(be(p), 2) + vec(be(g), 2) + vec(be(ys), 2)
    signature = key.sign(client_random + server_random + params, padding.PKCS1v15(),
                         hashes.SHA256())
    ske = params + b"\x04\x01" + vec(signature, 2)
    entry = vec(b"" if mode == "cert-empty-entry" else cert, 3)
    flight = (handshake(2, hello) + handshake(11, vec(entry, 3)) + handshake(12, ske) +
              handshake(14, b""))
    conn.sendall(b"\x16\x03\x03" + vec(flight, 2))
    said = "none"
    while True:
        header, body = read_record(conn)
        if header is None or body is None:
            break
        if header[0] == 21 and len(body) >= 2:
            said = "alert %d %d" % (body[0], body[1])
            break
        if header[0] == 22 and body[:1] == b"\x10":
            said = "keyexchange"
            break
    with open(out_path, "w") as f:
        f.write(said + "\n")
    conn.close()


if __name__ == "__main__":
    main()
