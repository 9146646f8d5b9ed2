#!/usr/bin/env python3
"""A scripted TLS 1.3 server for the client handshake tests.

Accepts one connection on 127.0.0.1:PORT, reads the ClientHello, answers with
a ServerHello (TLS_AES_128_GCM_SHA256, x25519) and then one record under the
server handshake keys holding the messages the mode names, in that order:

  second-request             EncryptedExtensions, CertificateRequest,
                             CertificateRequest
  request-after-certificate  EncryptedExtensions, Certificate,
                             CertificateRequest
  cert-empty-entry           EncryptedExtensions, a Certificate holding one
                             entry of no bytes

  cv-salt-N                  EncryptedExtensions, Certificate,
                             CertificateVerify (rsa_pss_rsae_sha256 made
                             with KEY_PEM, MGF1 with SHA-256 and a salt of N
                             bytes), Finished
  finished-then-ticket       as cv-salt-32, with a NewSessionTicket after
                             the Finished in the same record

The modes ee-in-hello-record and ee-plaintext send the EncryptedExtensions
unprotected: in the ServerHello's record, or in a record of its own after it.

The modes retry-cookie, retry-p384, retry-same and retry-twice answer with
a HelloRetryRequest instead (see retry()).

Then it reads what the client sends under the client handshake keys and
writes the first alert as "alert LEVEL DESCRIPTION" to OUT, or "finished"
when the client's Finished comes first ("none" when the client closed
without either). X25519, HKDF, AES-GCM and RSA-PSS come from
python3-cryptography; the key schedule is RFC 8446 7.1.

Usage: tls13_scripted_server.py PORT MODE CERT_DER OUT [KEY_PEM]
"""

import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from tls_wire import handshake, read_record, recv_exact


def expand_label(secret, label, ctx, n):
    full = b"tls13 " + label
    info = struct.pack(">HB", n, len(full)) + full + bytes([len(ctx)]) + ctx
    return HKDFExpand(hashes.SHA256(), n, info).derive(secret)


def derive_secret(secret, label, msgs):
    return expand_label(secret, label, hashlib.sha256(msgs).digest(), 32)


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def vec16(b):
    return len(b).to_bytes(2, "big") + b


def ext(ext_type, data):
    return struct.pack(">H", ext_type) + vec16(data)


class Protection:
    def __init__(self, secret):
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(4) + self.seq.to_bytes(8, "big")
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, content_type, data):
        inner = data + bytes([content_type])
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\x00")
        return inner[-1], inner[:-1]


def hello_extensions(hello):
    # ClientHello body: version, random, session id, suites, compression,
    # extensions. The session id and {type: data}.
    pos = 2 + 32
    sid = hello[pos + 1:pos + 1 + hello[pos]]
    pos += 1 + hello[pos]
    pos += 2 + struct.unpack(">H", hello[pos:pos + 2])[0]
    pos += 1 + hello[pos]
    end = pos + 2 + struct.unpack(">H", hello[pos:pos + 2])[0]
    pos += 2
    found = {}
    while pos < end:
        ext_type, n = struct.unpack(">HH", hello[pos:pos + 4])
        found[ext_type] = hello[pos + 4:pos + 4 + n]
        pos += 4 + n
    return sid, found


def client_key_share(hello):
    sid, found = hello_extensions(hello)
    data = found.get(51, b"")
    at = 2
    while at < len(data):
        group, klen = struct.unpack(">HH", data[at:at + 4])
        if group == 29:
            return sid, data[at + 4:at + 4 + klen]
        at += 4 + klen
    raise SystemExit("no x25519 key share")


# RFC 8446 4.1.3: the random of a HelloRetryRequest.
RETRY_RANDOM = bytes.fromhex(
    "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def hello_fields(hello):
    """A ClientHello body as (version, random, session id, suites,
    compression, [(type, data)] in order)."""
    pos = 2 + 32
    head = [hello[:2], hello[2:34], hello[pos + 1:pos + 1 + hello[pos]]]
    pos += 1 + hello[pos]
    n = struct.unpack(">H", hello[pos:pos + 2])[0]
    head.append(hello[pos + 2:pos + 2 + n])
    pos += 2 + n
    head.append(hello[pos + 1:pos + 1 + hello[pos]])
    pos += 1 + hello[pos]
    end = pos + 2 + struct.unpack(">H", hello[pos:pos + 2])[0]
    pos += 2
    exts = []
    while pos < end:
        ext_type, n = struct.unpack(">HH", hello[pos:pos + 4])
        exts.append((ext_type, hello[pos + 4:pos + 4 + n]))
        pos += 4 + n
    return head, exts


def same_but_allowed(first, second, cookie):
    """RFC 8446 4.1.2: the second ClientHello is the first but for its
    key_share (one share, of the group asked for), the cookie added and the
    padding; what else differs, named, or "same hello"."""
    head1, exts1 = hello_fields(first)
    head2, exts2 = hello_fields(second)
    names = ["version", "random", "session id", "cipher suites", "compression"]
    for name, a, b in zip(names, head1, head2):
        if a != b:
            return "differs: " + name
    kept1 = [(t, d) for t, d in exts1 if t not in (21, 44, 51)]
    kept2 = [(t, d) for t, d in exts2 if t not in (21, 44, 51)]
    if kept1 != kept2:
        return "differs: extensions %s / %s" % ([t for t, _ in kept1], [t for t, _ in kept2])
    share = dict(exts2).get(51, b"")
    if share[2:4] != b"\x00\x17" or dict(exts2).get(44) != vec16(cookie):
        return "differs: key_share or cookie"
    return "same hello"


def retry(conn, client_hello, mode, out_path):
    """Answers the first ClientHello with a HelloRetryRequest for
    secp256r1 with a cookie (retry-cookie, retry-same) or for secp384r1
    (retry-p384) and writes what the client answered: "cookie echoed",
    "cookie missing", for retry-same the comparison of the two hellos,
    "alert LEVEL DESCRIPTION" or "none". With retry-twice the second
    ClientHello gets the HelloRetryRequest again."""
    sid, _ = hello_extensions(client_hello[4:])
    cookie = b"scripted-cookie-" + os.urandom(8)
    group = 24 if mode == "retry-p384" else 23
    exts = ext(43, b"\x03\x04") + ext(51, struct.pack(">H", group))
    if mode != "retry-p384":
        exts += ext(44, vec16(cookie))
    hrr = handshake(2, b"\x03\x03" + RETRY_RANDOM + bytes([len(sid)]) + sid +
                    b"\x13\x01\x00" + vec16(exts))
    conn.sendall(b"\x16\x03\x03" + vec16(hrr))
    result = "none"
    while True:
        header, body = read_record(conn)
        if header is None:
            break
        if header[0] == 20:
            continue
        if header[0] == 21 and len(body) == 2:
            result = "alert %d %d" % (body[0], body[1])
        elif header[0] == 22 and body[:1] == b"\x01" and mode == "retry-twice":
            conn.sendall(b"\x16\x03\x03" + vec16(hrr))
            mode = "retry-twice-sent"
            continue
        elif header[0] == 22 and body[:1] == b"\x01" and mode == "retry-same":
            result = same_but_allowed(client_hello[4:], body[4:], cookie)
        elif header[0] == 22 and body[:1] == b"\x01":
            _, found = hello_extensions(body[4:])
            result = "cookie echoed" if found.get(44) == vec16(cookie) else "cookie missing"
        break
    with open(out_path, "w") as f:
        f.write(result + "\n")
    conn.close()


def main():
    port, mode, cert_path, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    with open(cert_path, "rb") as f:
        cert_der = f.read()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.settimeout(10)

    _, record = read_record(conn)
    client_hello = record
    if mode.startswith("retry-"):
        retry(conn, client_hello, mode, out_path)
        return
    sid, peer_key = client_key_share(client_hello[4:])
    key = X25519PrivateKey.generate()
    shared = key.exchange(X25519PublicKey.from_public_bytes(peer_key))
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    server_hello = handshake(
        2,
        b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\x13\x01\x00" +
        vec16(ext(43, b"\x03\x04") + ext(51, b"\x00\x1d" + vec16(public))))
    encrypted_extensions = handshake(8, vec16(b""))
    if mode == "ee-in-hello-record":
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello + encrypted_extensions))
    elif mode == "ee-plaintext":
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello) +
                     b"\x16\x03\x03" + vec16(encrypted_extensions))
    else:
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello))

    transcript = client_hello + server_hello
    early = extract(bytes(32), bytes(32))
    hs = extract(derive_secret(early, b"derived", b""), shared)
    server = Protection(derive_secret(hs, b"s hs traffic", transcript))
    client = Protection(derive_secret(hs, b"c hs traffic", transcript))

    # rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256.
    request = handshake(13, b"\x00" + vec16(ext(13, vec16(b"\x08\x04\x04\x03"))))
    entry = len(cert_der).to_bytes(3, "big") + cert_der + vec16(b"")
    certificate = handshake(11, b"\x00" + len(entry).to_bytes(3, "big") + entry)
    empty_entry = bytes(3) + vec16(b"")
    flights = {
        "second-request": [encrypted_extensions, request, request],
        "request-after-certificate": [encrypted_extensions, certificate, request],
        "cert-empty-entry": [encrypted_extensions,
                             handshake(11, b"\x00" + len(empty_entry).to_bytes(3, "big") +
                                       empty_entry)],
    }
    if mode == "finished-then-ticket":
        mode_salt = "cv-salt-32"
    else:
        mode_salt = mode
    if mode_salt.startswith("cv-salt-"):
        with open(sys.argv[5], "rb") as f:
            key_pem = serialization.load_pem_private_key(f.read(), None)
        flight = encrypted_extensions + certificate
        signed = (b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" +
                  hashlib.sha256(transcript + flight).digest())
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=int(mode_salt[8:]))
        signature = key_pem.sign(signed, pss, hashes.SHA256())
        flight += handshake(15, b"\x08\x04" + vec16(signature))
        finished_key = expand_label(derive_secret(hs, b"s hs traffic", transcript),
                                    b"finished", b"", 32)
        verify = hmac.new(finished_key, hashlib.sha256(transcript + flight).digest(),
                          hashlib.sha256).digest()
        flights[mode] = [flight, handshake(20, verify)]
        if mode == "finished-then-ticket":
            # lifetime, age_add, nonce, ticket, extensions.
            flights[mode].append(handshake(4, bytes(8) + b"\x01\x00" + vec16(b"t") + vec16(b"")))
    if mode in flights:
        conn.sendall(server.seal(22, b"".join(flights[mode])))

    result = "none"
    while True:
        header, body = read_record(conn)
        if header is None:
            break
        if header[0] == 20:
            continue
        if header[0] == 21 and len(body) == 2:
            # An alert the client sent before it had keys.
            result = "plaintext alert %d %d" % (body[0], body[1])
            break
        content_type, data = client.open(header, body)
        if content_type == 21 and len(data) == 2:
            result = "alert %d %d" % (data[0], data[1])
            break
        if content_type == 22 and data[:1] == b"\x14":
            result = "finished"
            break
    with open(out_path, "w") as f:
        f.write(result + "\n")
    conn.close()


if __name__ == "__main__":
    main()
