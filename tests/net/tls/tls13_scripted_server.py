#!/usr/bin/env python3
"""A scripted TLS 1.3 server for the client handshake tests.

Accepts one connection on 127.0.0.1:PORT, reads the ClientHello, answers with
a ServerHello (TLS_AES_128_GCM_SHA256, x25519; suite13-HHHH chooses the suite
of hex id HHHH instead and sends nothing more) and then one record under the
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

Cut into records as cv-salt-32, the client's Finished checked, then a
NewSessionTicket and "hello" under the application keys:

  frag-N                     every record of N bytes: the ServerHello's, the
                             flight's (with a CertificateRequest after the
                             EncryptedExtensions) and the ticket's
  split-ee-K, split-finished-K
                             the flight in two records, the second starting
                             K bytes into the EncryptedExtensions or Finished

Across a change of keys (the client refuses them):

  ee-head-in-hello-K         the first K bytes of the EncryptedExtensions in
                             the ServerHello's record
  finished-with-ticket-K     the flight in two records, the second starting
                             K bytes into the Finished and ending with a
                             NewSessionTicket

Records that move nothing on, then the handshake as cv-salt-32: before-WHAT
sends WHAT right after the ServerHello, ahead of the flight; after-WHAT sends
it under the application keys once the client's Finished is checked, then
"hello" (under the keys in force by then), and reads what the client sends
under its application keys. WHAT is one of:

  empty-handshake, empty-alert
                             a protected record of that type and no bytes
  plain-canceled, plain-fatal
                             an alert record in the clear: user_canceled
                             (level 1) or handshake_failure (level 2)
  inner-zero                 a protected record whose inner plaintext is
                             eight zero bytes: no content type
  inner-N                    a protected record of inner content type N
  canceled-N                 N user_canceled alerts (level 1)
  warning-D                  an alert of level 1 and description D
  ccs-N                      N compatibility ChangeCipherSpec records
  canceled-ccs-N             N runs of four user_canceled alerts and a
                             ChangeCipherSpec
  ticket                     (after) a NewSessionTicket
  nst-HEX                    (after) a NewSessionTicket whose body is the
                             bytes of HEX
  tickets-N-SIZE             (after) N NewSessionTickets of SIZE bytes each,
                             one a record
  data-in-ticket, data-in-keyupdate
                             (after) a NewSessionTicket or a KeyUpdate cut
                             after 3 bytes into two records, a record of
                             application data between them
  keyupdate-frag-2           (after) a KeyUpdate (update_not_requested) in
                             records of 2 bytes

Record lengths: plain-record-N sends a record of N random bytes in place of
the ServerHello; record-N one after the ServerHello, under the handshake
keys.

Padding (RFC 8446 5.4), completing as frag-N does: pad-N pads every
protected record of the server with N zero bytes, pad-max each to the most
an inner plaintext may hold (2^14 + 1 bytes).

MODE-all runs a mode taking K for every K the message allows, one
connection each, and writes a line "K result" for each.

The modes retry-cookie, retry-p384, retry-shared, retry-same, retry-twice,
retry-twice-p384 and retry-twice-bad answer with a HelloRetryRequest instead
(see retry()). retry-complete answers with a HelloRetryRequest for secp256r1
and a cookie, then completes as frag-N does with the client's secp256r1 key
share (RFC 8446 4.4.1: the first ClientHello in the transcript as a
message_hash message). retry-complete-x25519 answers the retry with a
ServerHello whose share answers the first hello's x25519 share,
retry-complete-suite-XXXX with one that chooses suite XXXX (the request
chose 1301), retry-complete-tls12 with a TLS 1.2 ServerHello.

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
import re
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from tls_wire import cut, handshake, listen, read_record, serve_connections, split_offsets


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


# The most an inner plaintext may hold (RFC 8446 5.2): 2^14 bytes, and the
# content type.
MAX_INNER = 2**14 + 1


class Protection:
    def __init__(self, secret, pad=0):
        """pad: zero bytes after each record's content type, or "max" to
        fill each record to MAX_INNER."""
        self.secret = secret
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0
        self.pad = pad

    def update(self):
        """RFC 8446 7.2: the next traffic secret's keys, after a KeyUpdate."""
        self.__init__(expand_label(self.secret, b"traffic upd", b"", 32), self.pad)

    def nonce(self):
        n = bytes(4) + self.seq.to_bytes(8, "big")
        self.seq += 1
        return bytes(a ^ b for a, b in zip(self.iv, n))

    def seal(self, content_type, data):
        inner = data + bytes([content_type])
        inner += bytes(MAX_INNER - len(inner) if self.pad == "max" else self.pad)
        return self.seal_inner(inner)

    def seal_inner(self, inner):
        """A record of the inner plaintext as given (content type and
        padding included)."""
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


def client_key_share(hello, want=29):
    sid, found = hello_extensions(hello)
    data = found.get(51, b"")
    at = 2
    while at < len(data):
        group, klen = struct.unpack(">HH", data[at:at + 4])
        if group == want:
            return sid, data[at + 4:at + 4 + klen]
        at += 4 + klen
    raise SystemExit("no key share of group %d" % want)


def key_exchange(group, peer_key):
    """Our key share of the group (x25519 or secp256r1) and the shared
    secret with the client's."""
    if group == 29:
        key = X25519PrivateKey.generate()
        shared = key.exchange(X25519PublicKey.from_public_bytes(peer_key))
        return key.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw), shared
    key = ec.generate_private_key(ec.SECP256R1())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), peer_key)
    return (key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint),
            key.exchange(ec.ECDH(), peer))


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


def retry_request(sid, group, cookie, more=b""):
    """A HelloRetryRequest for the group (none when 0), with the cookie when
    given and the extensions in more after them."""
    exts = ext(43, b"\x03\x04")
    if group:
        exts += ext(51, struct.pack(">H", group))
    if cookie:
        exts += ext(44, vec16(cookie))
    return handshake(2, b"\x03\x03" + RETRY_RANDOM + bytes([len(sid)]) + sid +
                     b"\x13\x01\x00" + vec16(exts + more))


# The second HelloRetryRequest of the retry-twice modes: the first again,
# one for secp384r1 (a group without a TLS 1.3 key share here), or one
# carrying an extension the client never offered.
SECOND_RETRY = {"retry-twice": None, "retry-twice-p384": (24, b""),
                "retry-twice-bad": (23, ext(0xfafa, b""))}


def retry(conn, client_hello, mode):
    """Answers the first ClientHello with a HelloRetryRequest for
    secp256r1 with a cookie (retry-cookie, retry-same), for secp384r1
    (retry-p384) or for x25519, whose share the client sent already
    (retry-shared), and returns what the client answered: "cookie
    echoed", "cookie missing", for retry-same the comparison of the two
    hellos, "alert LEVEL DESCRIPTION" or "none". With retry-twice-... the
    second ClientHello gets a second HelloRetryRequest (SECOND_RETRY)."""
    sid, _ = hello_extensions(client_hello[4:])
    cookie = b"scripted-cookie-" + os.urandom(8)
    group = {"retry-p384": 24, "retry-shared": 29}.get(mode, 23)
    hrr = retry_request(sid, group, cookie if group == 23 else b"")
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
        elif header[0] == 22 and body[:1] == b"\x01" and mode in SECOND_RETRY:
            second = SECOND_RETRY[mode]
            conn.sendall(b"\x16\x03\x03" + vec16(
                hrr if second is None else retry_request(sid, second[0], cookie, second[1])))
            mode = "retry-twice-sent"
            continue
        elif header[0] == 22 and body[:1] == b"\x01" and mode == "retry-same":
            result = same_but_allowed(client_hello[4:], body[4:], cookie)
        elif header[0] == 22 and body[:1] == b"\x01":
            _, found = hello_extensions(body[4:])
            result = "cookie echoed" if found.get(44) == vec16(cookie) else "cookie missing"
        break
    conn.close()
    return result


# rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256.
REQUEST = handshake(13, b"\x00" + vec16(ext(13, vec16(b"\x08\x04\x04\x03"))))
ENCRYPTED_EXTENSIONS = handshake(8, vec16(b""))
# lifetime, age_add, nonce, ticket, extensions.
TICKET = handshake(4, bytes(8) + b"\x01\x00" + vec16(b"t") + vec16(b""))


USER_CANCELED = b"\x01\x5a"
CCS = b"\x14\x03\x03\x00\x01\x01"
# update_not_requested.
KEY_UPDATE = handshake(24, b"\x00")


def ticket_of(size):
    """A NewSessionTicket message of size bytes in all."""
    return handshake(4, bytes(8) + b"\x01\x00" + vec16(bytes(size - 18)) + vec16(b""))


def idle_records(what, keys):
    """The records of a before- or after- mode's WHAT (see the top), sealed
    with keys; for a KeyUpdate the keys move on after it."""
    n = re.match(r"(canceled|warning|ccs|canceled-ccs|tickets)-(\d+)(?:-(\d+))?$", what)
    kind, count = (n.group(1), int(n.group(2))) if n else (what, 0)
    if kind == "empty-handshake":
        return keys.seal(22, b"")
    if kind == "empty-alert":
        return keys.seal(21, b"")
    if kind == "plain-canceled":
        return b"\x15\x03\x03\x00\x02" + USER_CANCELED
    if kind == "plain-fatal":
        return b"\x15\x03\x03\x00\x02\x02\x28"
    if kind == "inner-zero":
        return keys.seal_inner(bytes(8))
    inner = re.match(r"inner-(\d+)$", what)
    if inner:
        return keys.seal_inner(b"\x01\x5a" + bytes([int(inner.group(1))]))
    if kind == "canceled":
        return b"".join(keys.seal(21, USER_CANCELED) for _ in range(count))
    if kind == "warning":
        return keys.seal(21, bytes([1, count]))
    if kind == "ccs":
        return CCS * count
    if kind == "canceled-ccs":
        return b"".join(b"".join(keys.seal(21, USER_CANCELED) for _ in range(4)) + CCS
                        for _ in range(count))
    if kind == "ticket":
        return keys.seal(22, TICKET)
    if kind == "tickets":
        one = ticket_of(int(n.group(3)))
        return b"".join(keys.seal(22, one) for _ in range(count))
    if kind in ("data-in-ticket", "data-in-keyupdate", "canceled-in-ticket"):
        msg = KEY_UPDATE if kind == "data-in-keyupdate" else TICKET
        out = keys.seal(22, msg[:3])
        out += keys.seal(21, USER_CANCELED) if kind == "canceled-in-ticket" else keys.seal(23, b"x")
        out += keys.seal(22, msg[3:])
        if msg == KEY_UPDATE:
            keys.update()
        return out
    nst = re.match(r"nst-([0-9a-f]*)$", what)
    if nst:
        return keys.seal(22, handshake(4, bytes.fromhex(nst.group(1))))
    if kind == "keyupdate-frag-2":
        out = b"".join(keys.seal(22, piece) for piece in cut([KEY_UPDATE], 2))
        keys.update()
        return out
    raise SystemExit("unknown records: " + what)


def cuts(mode):
    """How a cutting mode sends the ServerHello's record, the flight under the
    handshake keys (EncryptedExtensions, Certificate, CertificateVerify,
    Finished, and for finished-with-ticket a NewSessionTicket) and the
    ticket after the handshake (see tls_wire.cut); None for another mode."""
    if mode.startswith("retry-complete") or re.match(r"pad-(\d+|max)$", mode):
        return None, None, None
    m = re.match(r"(frag|split-ee|split-finished|finished-with-ticket)-(\d+)$", mode)
    if m is None:
        return None
    n = int(m.group(2))
    return {"frag": (n, n, n), "split-ee": (None, (0, n), None),
            "split-finished": (None, (3, n), None),
            "finished-with-ticket": (None, (3, n), None)}[m.group(1)]


def serve(conn, mode, cert_der, key_path):
    """One connection in one mode; what the client answered."""
    _, record = read_record(conn)
    client_hello = record
    # The transcript before the ClientHello answered, and the group of the
    # key share taken from it.
    prefix = b""
    group = 29
    first_hello = client_hello
    if mode.startswith("retry-complete"):
        sid, _ = hello_extensions(client_hello[4:])
        cookie = b"scripted-cookie-" + os.urandom(8)
        hrr = retry_request(sid, 23, cookie)
        conn.sendall(b"\x16\x03\x03" + vec16(hrr))
        header, body = read_record(conn)
        while header is not None and header[0] == 20:
            header, body = read_record(conn)
        if header is None or header[0] != 22 or body[:1] != b"\x01":
            return "no second hello"
        # RFC 8446 4.4.1: the first hello replaced by its digest.
        prefix = b"\xfe\x00\x00\x20" + hashlib.sha256(client_hello).digest() + hrr
        client_hello = body
        group = 23
    elif mode.startswith("retry-"):
        return retry(conn, client_hello, mode)
    plain = re.match(r"plain-record-(\d+)$", mode)
    if plain:
        # In place of the ServerHello, a record of that many bytes.
        n = int(plain.group(1))
        conn.sendall(b"\x16\x03\x03" + n.to_bytes(2, "big") + os.urandom(n))
        header, body = read_record(conn)
        conn.close()
        if header is None or header[0] != 21:
            return "none"
        return "plaintext alert %d %d" % (body[0], body[1])
    if mode == "retry-complete-tls12":
        # After the retry, a TLS 1.2 ServerHello (ECDHE_RSA_WITH_AES_128_GCM).
        sid, _ = hello_extensions(client_hello[4:])
        conn.sendall(b"\x16\x03\x03" + vec16(handshake(
            2, b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid + b"\xc0\x2f\x00" +
            vec16(ext(0xff01, b"\x00") + ext(23, b"")))))
        header, body = read_record(conn)
        conn.close()
        if header is None or header[0] != 21:
            return "none"
        return "plaintext alert %d %d" % (body[0], body[1])
    if mode == "retry-complete-x25519":
        # After a retry for secp256r1, a share answering the first hello's
        # x25519 share, whose key the client may still hold.
        group = 29
        sid, peer_key = client_key_share(first_hello[4:], group)
    else:
        sid, peer_key = client_key_share(client_hello[4:], group)
    public, shared = key_exchange(group, peer_key)
    chosen = re.match(r"(?:suite13|retry-complete-suite)-([0-9a-f]{4})$", mode)
    server_hello = handshake(
        2,
        b"\x03\x03" + os.urandom(32) + bytes([len(sid)]) + sid +
        (bytes.fromhex(chosen.group(1)) if chosen else b"\x13\x01") + b"\x00" +
        vec16(ext(43, b"\x03\x04") + ext(51, struct.pack(">H", group) + vec16(public))))
    encrypted_extensions = ENCRYPTED_EXTENSIONS
    cutting = cuts(mode)
    idle = re.match(r"(before|after)-(.+)$", mode)
    idle_before = idle.group(2) if idle and idle.group(1) == "before" else None
    idle_after = idle.group(2) if idle and idle.group(1) == "after" else None
    head = re.match(r"ee-head-in-hello-(\d+)$", mode)
    if mode == "ee-in-hello-record":
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello + encrypted_extensions))
    elif mode == "ee-plaintext":
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello) +
                     b"\x16\x03\x03" + vec16(encrypted_extensions))
    elif head:
        conn.sendall(b"\x16\x03\x03" +
                     vec16(server_hello + encrypted_extensions[:int(head.group(1))]))
    elif cutting:
        conn.sendall(b"".join(b"\x16\x03\x03" + vec16(piece)
                              for piece in cut([server_hello], cutting[0])))
    else:
        conn.sendall(b"\x16\x03\x03" + vec16(server_hello))

    transcript = prefix + client_hello + server_hello
    early = extract(bytes(32), bytes(32))
    hs = extract(derive_secret(early, b"derived", b""), shared)
    padded = re.match(r"pad-(\d+|max)$", mode)
    pad = 0 if padded is None else "max" if padded.group(1) == "max" else int(padded.group(1))
    server = Protection(derive_secret(hs, b"s hs traffic", transcript), pad)
    client_secret = derive_secret(hs, b"c hs traffic", transcript)
    client = Protection(client_secret)

    entry = len(cert_der).to_bytes(3, "big") + cert_der + vec16(b"")
    certificate = handshake(11, b"\x00" + len(entry).to_bytes(3, "big") + entry)
    empty_entry = bytes(3) + vec16(b"")
    flights = {
        "second-request": [encrypted_extensions, REQUEST, REQUEST],
        "request-after-certificate": [encrypted_extensions, certificate, REQUEST],
        "cert-empty-entry": [encrypted_extensions,
                             handshake(11, b"\x00" + len(empty_entry).to_bytes(3, "big") +
                                       empty_entry)],
    }
    salt = 32
    if mode.startswith("cv-salt-"):
        salt = int(mode[8:])
    if mode.startswith("cv-salt-") or mode == "finished-then-ticket" or cutting or head or idle:
        with open(key_path, "rb") as f:
            key_pem = serialization.load_pem_private_key(f.read(), None)
        # Cut into small records, the flight asks for a client certificate
        # too (which the client declines with an empty Certificate).
        before = [encrypted_extensions] + ([REQUEST] if mode.startswith("frag-") else [])
        flight = b"".join(before) + certificate
        signed = (b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" +
                  hashlib.sha256(transcript + flight).digest())
        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt)
        signature = key_pem.sign(signed, pss, hashes.SHA256())
        verify = handshake(15, b"\x08\x04" + vec16(signature))
        finished_key = expand_label(derive_secret(hs, b"s hs traffic", transcript),
                                    b"finished", b"", 32)
        mac = hmac.new(finished_key, hashlib.sha256(transcript + flight + verify).digest(),
                       hashlib.sha256).digest()
        flights[mode] = before + [certificate, verify, handshake(20, mac)]
        if mode == "finished-then-ticket" or mode.startswith("finished-with-ticket-"):
            flights[mode].append(TICKET)
    length = re.match(r"record-(\d+)$", mode)
    if length:
        # Under the handshake keys, a record of that many random bytes.
        n = int(length.group(1))
        conn.sendall(b"\x17\x03\x03" + n.to_bytes(2, "big") + os.urandom(n))
    if idle_before:
        conn.sendall(idle_records(idle_before, server))
    if head:
        # The rest of the EncryptedExtensions begins the protected flight.
        flight = b"".join(flights[mode])[int(head.group(1)):]
        conn.sendall(server.seal(22, flight))
    elif mode in flights:
        how = cutting[1] if cutting else None
        conn.sendall(b"".join(server.seal(22, piece) for piece in cut(flights[mode], how)))
    if mode in flights:
        transcript += b"".join(m for m in flights[mode] if m != TICKET)
    # ClientHello to the server's Finished: the application secrets' context.
    server_done = transcript

    result = "none"
    pending = b""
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
        if content_type != 22:
            continue
        pending += data
        finished = None
        while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[1:4], "big"):
            n = 4 + int.from_bytes(pending[1:4], "big")
            msg, pending = pending[:n], pending[n:]
            if msg[0] == 20:
                finished = msg
                break
            transcript += msg
        if finished is None:
            continue
        result = "finished"
        if cutting or idle_after:
            # RFC 8446 4.4.4: the client's Finished checked; then the
            # ticket under the application keys, cut as the flight was, and
            # a line of data.
            ckey = expand_label(client_secret, b"finished", b"", 32)
            want = hmac.new(ckey, hashlib.sha256(transcript).digest(), hashlib.sha256).digest()
            if finished[4:] != want:
                result = "bad client finished"
                break
            master = extract(derive_secret(hs, b"derived", b""), bytes(32))
            app = Protection(derive_secret(master, b"s ap traffic", server_done), pad)
            if idle_after:
                # The records for nothing, the data, and then the client's
                # first alert under its application keys.
                conn.sendall(idle_records(idle_after, app) + app.seal(23, b"hello"))
                result = read_alert(conn, Protection(derive_secret(master, b"c ap traffic",
                                                                   server_done)))
                break
            conn.sendall(b"".join(app.seal(22, piece) for piece in cut([TICKET], cutting[2])) +
                         app.seal(23, b"hello"))
            conn.shutdown(socket.SHUT_WR)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
        break
    conn.close()
    return result


def read_alert(conn, keys):
    """The first alert the client sends under keys, as "alert LEVEL
    DESCRIPTION", or "closed" when it closes without one."""
    try:
        while True:
            header, body = read_record(conn)
            if header is None or body is None:
                return "closed"
            content_type, data = keys.open(header, body)
            if content_type == 21 and len(data) == 2:
                return "alert %d %d" % (data[0], data[1])
    except OSError:
        return "closed"


def offsets(base):
    """Every place the message a split mode names can be cut."""
    if base in ("split-ee", "ee-head-in-hello"):
        return split_offsets(ENCRYPTED_EXTENSIONS)
    # A Finished of SHA-256.
    return split_offsets(bytes(36))


def main():
    port, mode, cert_path, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    key_path = sys.argv[5] if len(sys.argv) > 5 else None
    with open(cert_path, "rb") as f:
        cert_der = f.read()
    result = serve_connections(listen(port), mode, offsets,
                               lambda conn, one: serve(conn, one, cert_der, key_path))
    with open(out_path, "w") as f:
        f.write(result + "\n")


if __name__ == "__main__":
    main()
