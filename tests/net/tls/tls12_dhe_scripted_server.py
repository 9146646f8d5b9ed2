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

The modes below complete the handshake with ffdhe2048: the client's Finished
checked ("finished", or the alert), then the server's ChangeCipherSpec,
Finished and "hello" as application data:

  complete           each flight in one record
  frag-N             every handshake record of N bytes, a CertificateRequest
                     in the first flight
  split-done-K, split-finished-K
                     the ServerHelloDone or the Finished cut after K bytes
                     into two records
  ccs-in-done-K, ccs-in-finished-K
                     the same with the ChangeCipherSpec between the two
                     records (the Finished's first record in the clear);
                     the client refuses them

  warnings-N         as complete, with N warning alerts (unrecognized_name)
                     before the first flight
  warnings-after-N   as complete, with N warning alerts (unrecognized_name)
                     after the Finished, before the data
  done-with-body     as complete, with a ServerHelloDone of one byte
  hello-request-with-body
                     as complete, with a HelloRequest of one byte after the
                     Finished, before the data
  reneg-close        as complete, with renegotiation_info in the
                     ServerHello; after the Finished a HelloRequest, the data
                     and a close_notify: the report is "close_notify after
                     under 5 s" when the client answers the close_notify
                     within 5 s of it (a ClientHello may come first)
  record-N           as complete, with a record of N random bytes in place
                     of the data
  plain-record-N     a record of N random bytes in place of the first
                     flight (then only the client's alert is read)
  suite-HHHH         as complete, with the ServerHello choosing the suite
                     of hex id HHHH (the flight and keys stay those of
                     TLS_DHE_RSA_WITH_AES_128_GCM_SHA256)
  version-N          as complete, with the ServerHello's version 3.N
  version-N-alone    the same, the ServerHello alone in the first record and
                     the rest of the flight in a second one

MODE-all runs a split mode for every K the message allows, one connection
each, and writes a line "K result" for each.

Usage: tls12_dhe_scripted_server.py PORT MODE OUT
"""

import datetime
import os
import re
import socket
import subprocess
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

from tls12_protection import finished, key_block, prf, vec
from tls_wire import cut, handshake, listen, read_record, serve_connections, split_offsets

DHE_AES128_GCM = 0x009E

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


# The server's DH private value.
DH_SECRET = 12345


def cuts(mode):
    """How a completing mode sends its first flight (ServerHello, Certificate,
    ServerKeyExchange, ServerHelloDone) and its Finished (see tls_wire.cut),
    and whether a ChangeCipherSpec comes between the two records of a cut
    message; None for a mode that stops at the key exchange."""
    if mode in ("complete", "done-with-body", "hello-request-with-body", "reneg-close") or \
            re.match(r"(warnings|warnings-after|record|version)-\d+$", mode) or \
            re.match(r"suite-[0-9a-f]{4}$", mode):
        return None, None, False
    if re.match(r"version-\d+-alone$", mode):
        # The ServerHello's record, then the rest of the flight's.
        return (1, 0), None, False
    m = re.match(r"(frag|split-done|split-finished|ccs-in-done|ccs-in-finished)-(\d+)$", mode)
    if m is None:
        return None
    n = int(m.group(2))
    return {"frag": (n, n, False), "split-done": ((3, n), None, False),
            "split-finished": (None, (0, n), False), "ccs-in-done": ((3, n), None, True),
            "ccs-in-finished": (None, (0, n), True)}[m.group(1)]


def records(ctype, payloads, ccs_between=False, keys=None, seq=0):
    """The records of the payloads, sealed from sequence number seq when keys
    are given; a ChangeCipherSpec between the first two when asked."""
    out = []
    for i, body in enumerate(payloads):
        if ccs_between and i == 1:
            out.append(b"\x14\x03\x03\x00\x01\x01")
        out.append(keys.seal(seq + i, ctype, body) if keys else bytes([ctype, 3, 3]) +
                   vec(body, 2))
    return b"".join(out)


def serve(conn, mode, p, g, key, cert):
    """One connection in one mode; what the client answered."""
    cutting = cuts(mode)
    # The ClientHello: one record, random after the 4-byte header and the
    # 2-byte version.
    _, record = read_record(conn)
    plain = re.match(r"plain-record-(\d+)$", mode)
    if plain:
        # In place of the flight, a record of that many bytes.
        n = int(plain.group(1))
        conn.sendall(b"\x16\x03\x03" + n.to_bytes(2, "big") + os.urandom(n))
        header, body = read_record(conn)
        return "alert %d %d" % (body[0], body[1]) if header and header[0] == 21 else "none"
    client_random = record[6:38]
    server_random = os.urandom(32)
    suite = re.match(r"suite-([0-9a-f]{4})$", mode)
    version = re.match(r"version-(\d+)", mode)
    hello = (bytes([3, int(version.group(1)) if version else 3]) + server_random + b"\x00" +
             (bytes.fromhex(suite.group(1)) if suite else b"\x00\x9e") + b"\x00")
    if mode == "reneg-close":
        # RFC 5746 3.6: an empty renegotiation_info; the client may then
        # renegotiate when asked.
        hello += vec(b"\xff\x01" + vec(b"\x00", 2), 2)
    ys = pow(2, DH_SECRET, p) if p % 2 == 1 else 5
    params = vec(be(p), 2) + vec(be(g), 2) + vec(be(ys), 2)
    signature = key.sign(client_random + server_random + params, padding.PKCS1v15(),
                         hashes.SHA256())
    ske = params + b"\x04\x01" + vec(signature, 2)
    entry = vec(b"" if mode == "cert-empty-entry" else cert, 3)
    flight = [handshake(2, hello), handshake(11, vec(entry, 3)), handshake(12, ske),
              handshake(14, b"\x00" if mode == "done-with-body" else b"")]
    if mode.startswith("frag-"):
        # Cut into small records, the flight asks for a client certificate
        # too: rsa_sign, rsa_pkcs1_sha256, no names (the client declines
        # with an empty Certificate).
        flight.insert(3, handshake(13, vec(b"\x01", 1) + vec(b"\x04\x01", 2) + vec(b"", 2)))
    warnings = re.match(r"warnings-(\d+)$", mode)
    if warnings:
        # unrecognized_name (RFC 6066 3) as a warning, before the flight.
        conn.sendall(b"\x15\x03\x03\x00\x02\x01\x70" * int(warnings.group(1)))
    if cutting is None:
        conn.sendall(b"\x16\x03\x03" + vec(b"".join(flight), 2))
    else:
        how, _, ccs = cutting
        conn.sendall(records(22, cut(flight, how), ccs))
    transcript = record + b"".join(flight)
    said = "none"
    pending = b""
    read = write = client_keys = None
    read_seq = 0
    sent_close = None
    while True:
        try:
            header, body = read_record(conn)
        except OSError:
            break
        if header is None or body is None:
            break
        if header[0] == 20:
            read_seq = 0
            read = client_keys
            continue
        if read is not None:
            body = read.open(read_seq, header[0], body)
            read_seq += 1
        if mode == "reneg-close" and header[0] == 21 and body[:2] == b"\x01\x00" and \
                sent_close is not None:
            took = time.monotonic() - sent_close
            said = "close_notify after %s" % ("under 5 s" if took < 5 else "5 s or more")
            break
        if header[0] == 21 and len(body) >= 2 and (said != "finished" or body[0] == 2):
            said = "alert %d %d" % (body[0], body[1])
            break
        if header[0] != 22:
            continue
        pending += body
        if pending[:1] == b"\x10" and cutting is None:
            said = "keyexchange"
            break
        while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[1:4], "big"):
            n = 4 + int.from_bytes(pending[1:4], "big")
            msg, pending = pending[:n], pending[n:]
            if msg[0] == 16:
                # RFC 5246 8.1.2: the DH secret without its leading zeros;
                # no extended master secret (the ServerHello has none).
                yc = int.from_bytes(msg[6:], "big")
                pms = be(pow(yc, DH_SECRET, p))
                master = prf(pms, b"master secret", client_random + server_random, 48)
                client_keys, write = key_block(DHE_AES128_GCM, master, client_random,
                                               server_random)
            elif msg[0] == 20:
                if msg != finished(master, b"client finished", transcript):
                    return "bad client finished"
                transcript += msg
                _, how, ccs = cutting
                fin = cut([finished(master, b"server finished", transcript)], how)
                if ccs:
                    out = records(22, fin[:1]) + b"\x14\x03\x03\x00\x01\x01" + records(
                        22, fin[1:], keys=write)
                    seq = len(fin) - 1
                else:
                    out = b"\x14\x03\x03\x00\x01\x01" + records(22, fin, keys=write)
                    seq = len(fin)
                length = re.match(r"record-(\d+)$", mode)
                after = re.match(r"warnings-after-(\d+)$", mode)
                if after:
                    for _ in range(int(after.group(1))):
                        out += write.seal(seq, 21, b"\x01\x70")
                        seq += 1
                elif mode == "hello-request-with-body":
                    out += write.seal(seq, 22, handshake(0, b"\x00"))
                    seq += 1
                elif mode == "reneg-close":
                    out += write.seal(seq, 22, handshake(0, b""))
                    seq += 1
                if mode == "reneg-close":
                    out += write.seal(seq, 23, b"hello") + write.seal(seq + 1, 21, b"\x01\x00")
                    conn.sendall(out)
                    sent_close = time.monotonic()
                    said = "no close_notify"
                    continue
                if length:
                    # In place of the data, a record of that many bytes.
                    n = int(length.group(1))
                    out += b"\x17\x03\x03" + n.to_bytes(2, "big") + os.urandom(n)
                else:
                    out += write.seal(seq, 23, b"hello")
                conn.sendall(out)
                conn.shutdown(socket.SHUT_WR)
                # Done unless the client refuses what came: a fatal alert.
                said = "finished"
                continue
            transcript += msg
    return said


def offsets(base):
    """Every place the message a split mode names can be cut."""
    # A ServerHelloDone of 4 bytes, a Finished of 16.
    return split_offsets(bytes(4 if base.endswith("done") else 16))


def main():
    port, mode, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # Listening first: the test waits for the port, not for the keys.
    listener = listen(port)
    stops = mode in ("g1", "gpm1", "even-p", "p1024", "good", "cert-empty-entry")
    p, g = group(mode if stops else "good")
    key = rsa.generate_private_key(65537, 2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(9)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .sign(key, hashes.SHA256())).public_bytes(serialization.Encoding.DER)
    said = serve_connections(listener, mode, offsets,
                             lambda conn, one: serve(conn, one, p, g, key, cert))
    with open(out_path, "w") as f:
        f.write(said + "\n")


if __name__ == "__main__":
    main()
