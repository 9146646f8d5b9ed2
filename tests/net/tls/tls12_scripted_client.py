#!/usr/bin/env python3
"""A scripted TLS 1.2 client for the server handshake tests.

Connects to 127.0.0.1:PORT and runs the handshake or the fault the mode
names, then writes one line to OUT: the first alert it received as
"alert LEVEL DESCRIPTION", "closed" when the server closed without one,
"timeout" when nothing came within 20 s, or the mode's own result
("established", "echo:...", "sentinel 00", "no sentinel" ...).

The key exchange (x25519, P-256, finite-field DH), the PRF (RFC 5246 5, with
the extended master secret of RFC 7627), AES-GCM and ChaCha20-Poly1305
records (RFC 5288, RFC 7905) and the signatures come from
python3-cryptography, written from the RFCs.

Modes:
  established           ECDHE x25519, AES-128-GCM; application data echoed
  ch-truncated-48       a ClientHello whose last 48 bytes are cut off (the
                        handshake and record lengths say the shorter size)
  comp-no-null          compression methods [1] only
  ecpf-no-uncompressed  ec_point_formats [1] with supported_groups
  sslv2-empty           an SSL 2.0-format record of length 0
  sslv2-alone           an SSL 2.0-format ClientHello (RFC 5246 E.2) offering
                        TLS 1.2 and TLS_DHE_RSA_WITH_AES_128_GCM_SHA256, then
                        as established
  sslv2-after-N         the same hello after a record holding the first N
                        bytes of a TLS ClientHello
  plain-overflow        a ClientHello record of 16,385 bytes
  record-65535          a handshake record whose length field is 65,535
  cke-too-long          a ClientKeyExchange whose header says 65,535 bytes
  cke-x25519-LEN        an x25519 ClientKeyExchange of LEN bytes (0, 31, 33)
  cke-p256-zero, cke-p256-one, cke-p256-offcurve
                        P-256 points (0,0), (0,1) and one off the curve
  dhe-zero, dhe-one, dhe-pm1, dhe-p, dhe-long
                        DHE Yc of 0, 1, p-1, p, and p's length + 1 bytes
  cv-empty              a CertificateVerify of 0 bytes after the key exchange
  chacha-overflow       ChaCha20-Poly1305; then a record of 16,385 bytes of
                        plaintext
  gcm-ciphertext-overflow
                        AES-GCM; then a record of 2^14 + 2,049 bytes
  downgrade-MINOR       a ClientHello of version 3.MINOR: reports whether
                        the ServerHello random ends with DOWNGRD 00
  reneg-scsv-and-ri     renegotiation: a ClientHello with both the SCSV and
                        renegotiation_info
  reneg-no-ems          renegotiation without extended_master_secret
  reneg-data-in-cke     renegotiation with application data between two
                        fragments of the ClientKeyExchange: reports the echo
  cv-sha256, cv-sha384, cv-sha512
                        a client certificate (CERT_PEM, KEY_PEM) and a
                        CertificateVerify of that scheme: "established"
                        and the schemes the CertificateRequest lists
  cert-empty-entry      asked for a certificate, a Certificate holding one
                        entry of no bytes
  frag-N, cert-frag-N   as established, and as cv-sha256 (then the echo),
                        every handshake message cut into records of N bytes
  split-hello-K, split-finished-K
                        as established, the ClientHello or the Finished cut
                        after K bytes into two records
  ccs-in-hello-K, ccs-in-finished-K
                        the same with a ChangeCipherSpec between the two
                        records (the Finished's first record in the clear)
  MODE-all              a split mode for every K the message allows, one
                        connection each: a line "K result" for each
  warnings-N, empty-N   as established, with N warning alerts
                        (unrecognized_name) or N empty handshake records
                        right after the ClientHello
  empty-data-N          as established, with N empty application-data
                        records before the data echoed
  plain-record-N        a ClientHello padded to fill a record of N bytes,
                        then as established
  gcm-record-N          AES-GCM; then a record of N random bytes

Usage: tls12_scripted_client.py PORT MODE OUT [CERT_PEM KEY_PEM]
"""

import hashlib
import os
import re
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

from tls12_protection import ECDHE_CHACHA, key_block, prf, vec
from tls_wire import cut, handshake, split_offsets

ECDHE_AES128_GCM = 0xC02F
DHE_AES128_GCM = 0x009E
SCSV = 0x00FF


class Alert(Exception):
    pass


class Closed(Exception):
    pass


def ext(t, data):
    return struct.pack(">H", t) + vec(data, 2)


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.read_key = None
        self.write_key = None
        self.read_seq = 0
        self.write_seq = 0
        self.transcript = b""
        self.pending = b""  # handshake bytes not yet a whole message
        # Handshake records cut into records of this many bytes (None: whole).
        self.frag = None
        # {message type: (k, ccs)}: that message cut after k bytes into two
        # records, with a ChangeCipherSpec between them when ccs is set.
        self.split = {}

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_raw(self, data):
        self.sock.sendall(data)

    def seal(self, ctype, data):
        if self.write_key is None:
            return bytes([ctype, 3, 3]) + vec(data, 2)
        rec = self.write_key.seal(self.write_seq, ctype, data)
        self.write_seq += 1
        return rec

    def send(self, ctype, data):
        if ctype == 22 and self.frag:
            self.send_raw(b"".join(self.seal(22, piece) for piece in cut([data], self.frag)))
        else:
            self.send_raw(self.seal(ctype, data))

    def send_hs(self, msg, transcript=True):
        if transcript:
            self.transcript += msg
        if msg[0] not in self.split:
            self.send(22, msg)
            return
        k, ccs = self.split[msg[0]]
        self.send(22, msg[:k])
        if ccs:
            self.send(20, b"\x01")
        self.send(22, msg[k:])

    def read_record(self):
        header = self.recv_exact(5)
        body = self.recv_exact(struct.unpack(">H", header[3:5])[0])
        ctype = header[0]
        if self.read_key is not None and ctype != 20:
            body = self.read_key.open(self.read_seq, ctype, body)
            self.read_seq += 1
        elif ctype == 20:
            pass
        if ctype == 21:
            raise Alert("alert %d %d" % (body[0], body[1]))
        return ctype, body

    def read_message(self):
        """The next handshake message (header and body); other records
        raise (alerts) or are returned as (ctype, body)."""
        while True:
            if len(self.pending) >= 4:
                n = int.from_bytes(self.pending[1:4], "big")
                if len(self.pending) >= 4 + n:
                    msg, self.pending = self.pending[:4 + n], self.pending[4 + n:]
                    return 22, msg
            ctype, body = self.read_record()
            if ctype != 22:
                return ctype, body
            self.pending += body


class Client:
    def __init__(self, port, mode, cert=None, key=None):
        self.c = Conn(port)
        self.mode = mode
        self.cert_path, self.key_path = cert, key
        self.suite = None
        self.ems = False
        self.client_random = os.urandom(32)
        self.verify_client = b""
        self.verify_server = b""
        self.cert_request = None
        # Records sent right after the ClientHello.
        self.after_hello = b""

    # ---- hello ----

    def hello(self, suites, groups=(29,), minor=3, ems=True, reneg_info=b"", scsv=False,
              comp=b"\x00", point_formats=b"\x00", sigalgs=(0x0401, 0x0501, 0x0601, 0x0201),
              padding=None):
        """A ClientHello; with padding, a padding extension (RFC 7685) of
        that many bytes last."""
        exts = ext(10, vec(b"".join(struct.pack(">H", g) for g in groups), 2))
        if point_formats is not None:
            exts += ext(11, vec(point_formats, 1))
        exts += ext(13, vec(b"".join(struct.pack(">H", s) for s in sigalgs), 2))
        if ems:
            exts += ext(23, b"")
        if reneg_info is not None:
            exts += ext(0xFF01, vec(reneg_info, 1))
        if padding is not None:
            exts += ext(21, bytes(padding))
        ids = list(suites) + ([SCSV] if scsv else [])
        body = (bytes([3, minor]) + self.client_random + b"\x00" +
                vec(b"".join(struct.pack(">H", s) for s in ids), 2) + vec(comp, 1) +
                vec(exts, 2))
        return handshake(1, body)

    def read_flight(self):
        """ServerHello to ServerHelloDone; returns the server's messages by type."""
        got = {}
        while True:
            ctype, msg = self.c.read_message()
            if ctype != 22:
                raise SystemExit("unexpected record %d in the server's flight" % ctype)
            self.c.transcript += msg
            got[msg[0]] = msg[4:]
            if msg[0] == 14:
                return got

    def server_hello(self, body):
        self.server_random = body[2:34]
        pos = 34 + 1 + body[34]
        self.suite = struct.unpack(">H", body[pos:pos + 2])[0]
        pos += 3
        self.server_exts = {}
        if pos < len(body):
            end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
            pos += 2
            while pos < end:
                t, n = struct.unpack(">HH", body[pos:pos + 4])
                self.server_exts[t] = body[pos + 4:pos + 4 + n]
                pos += 4 + n
        self.ems = 23 in self.server_exts

    # ---- key exchange ----

    def ecdhe_share(self, ske):
        curve = struct.unpack(">H", ske[1:3])[0]
        point = ske[4:4 + ske[3]]
        if curve == 29:
            priv = X25519PrivateKey.generate()
            pub = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)
            return pub, priv.exchange(X25519PublicKey.from_public_bytes(point))
        priv = ec.generate_private_key(ec.SECP256R1())
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        pub = priv.public_key().public_bytes(serialization.Encoding.X962,
                                             serialization.PublicFormat.UncompressedPoint)
        return pub, priv.exchange(ec.ECDH(), peer)

    def dhe_share(self, ske):
        pos = 0
        vals = []
        for _ in range(3):
            n = struct.unpack(">H", ske[pos:pos + 2])[0]
            vals.append(int.from_bytes(ske[pos + 2:pos + 2 + n], "big"))
            pos += 2 + n
        p, g, ys = vals
        x = int.from_bytes(os.urandom(32), "big")
        yc = pow(g, x, p)
        plen = (p.bit_length() + 7) // 8
        shared = pow(ys, x, p)
        return yc.to_bytes(plen, "big").lstrip(b"\x00"), shared.to_bytes(plen, "big").lstrip(b"\x00"), p

    def key_exchange_body(self, flight):
        ske = flight[12]
        if self.suite == DHE_AES128_GCM:
            yc, pms, p = self.dhe_share(ske)
            plen = (p.bit_length() + 7) // 8
            bad = {"dhe-zero": b"\x00", "dhe-one": b"\x01",
                   "dhe-pm1": (p - 1).to_bytes(plen, "big"), "dhe-p": p.to_bytes(plen, "big"),
                   "dhe-long": b"\x00" + yc.rjust(plen, b"\x00")}
            return vec(bad.get(self.mode, yc), 2), pms
        pub, pms = self.ecdhe_share(ske)
        if self.mode.startswith("cke-x25519-"):
            pub = os.urandom(int(self.mode[len("cke-x25519-"):]))
        elif self.mode == "cke-p256-zero":
            pub = b"\x04" + bytes(64)
        elif self.mode == "cke-p256-one":
            pub = b"\x04" + bytes(32) + bytes(31) + b"\x01"
        elif self.mode == "cke-p256-offcurve":
            pub = pub[:-1] + bytes([pub[-1] ^ 1])
        return vec(pub, 1), pms

    def derive(self, pms):
        if self.ems:
            seed = hashlib.sha256(self.c.transcript).digest()
            self.master = prf(pms, b"extended master secret", seed, 48)
        else:
            self.master = prf(pms, b"master secret", self.client_random + self.server_random, 48)
        return key_block(self.suite, self.master, self.client_random, self.server_random)

    def finished(self, label):
        return prf(self.master, label, hashlib.sha256(self.c.transcript).digest(), 12)

    # ---- the handshake ----

    def client_flight(self, flight, split_cke_with_data=None):
        """Certificate and CertificateVerify when asked, ClientKeyExchange,
        ChangeCipherSpec and Finished."""
        c = self.c
        if 13 in flight:
            self.cert_request = flight[13]
        cert_der = None
        if self.cert_request is not None:
            if self.cert_path:
                with open(self.cert_path, "rb") as f:
                    cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(
                        serialization.Encoding.DER)
            entries = vec(cert_der, 3) if cert_der else b""
            if self.mode == "cert-empty-entry":
                c.send_hs(handshake(11, vec(vec(b"", 3), 3)))
                return None
            c.send_hs(handshake(11, vec(entries, 3)))
        body, pms = self.key_exchange_body(flight)
        if self.mode == "cke-too-long":
            # The header says 65,535 bytes; the first records follow it.
            msg = b"\x10" + (65535).to_bytes(3, "big") + body
            c.send(22, msg + bytes(16384 - len(msg)))
            c.send(22, bytes(16384))
            return None
        cke = handshake(16, body)
        if split_cke_with_data is not None:
            c.transcript += cke
            c.send(22, cke[:3])
            c.send(23, split_cke_with_data)
            c.send(22, cke[3:])
        else:
            c.send_hs(cke)
        # RFC 7627 4: the session hash runs up to the ClientKeyExchange.
        write, read = self.derive(pms)
        if self.mode == "cv-empty":
            c.send_hs(handshake(15, b""))
            return None
        if cert_der is not None:
            scheme = {"cv-sha256": 0x0401, "cv-sha384": 0x0501, "cv-sha512": 0x0601}[self.mode]
            digest = {0x0401: hashes.SHA256(), 0x0501: hashes.SHA384(),
                      0x0601: hashes.SHA512()}[scheme]
            with open(self.key_path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), None)
            sig = key.sign(c.transcript, padding.PKCS1v15(), digest)
            c.send_hs(handshake(15, struct.pack(">H", scheme) + vec(sig, 2)))
        self.verify_client = self.finished(b"client finished")
        fin = handshake(20, self.verify_client)
        head = None
        if c.split.get(20, (0, False))[1]:
            # The Finished's first bytes in the clear before the
            # ChangeCipherSpec, the rest under the new keys.
            k = c.split.pop(20)[0]
            head, fin = fin[:k], fin[k:]
            c.transcript += head
            c.send(22, head)
        c.send(20, b"\x01")
        c.write_key, c.write_seq = write, 0
        if head is not None:
            c.transcript += fin
            c.send(22, fin)
        else:
            c.send_hs(fin)
        return read

    def server_finish(self, read):
        c = self.c
        ctype, _ = c.read_record()
        if ctype != 20:
            raise SystemExit("expected the server's ChangeCipherSpec")
        c.read_key, c.read_seq = read, 0
        expected = self.finished(b"server finished")
        ctype, msg = c.read_message()
        if ctype != 22 or msg[0] != 20 or msg[4:] != expected:
            raise SystemExit("bad server Finished")
        c.transcript += msg
        self.verify_server = msg[4:]

    def handshake(self, suites, **hello_args):
        c = self.c
        c.send_hs(self.hello(suites, **hello_args))
        c.send_raw(self.after_hello)
        flight = self.read_flight()
        self.server_hello(flight[2])
        read = self.client_flight(flight)
        if read is None:
            return False
        self.server_finish(read)
        return True

    def renegotiate(self, split_data=None, **hello_args):
        c = self.c
        c.transcript = b""
        self.client_random = os.urandom(32)
        c.send_hs(self.hello([ECDHE_AES128_GCM], reneg_info=self.verify_client, **hello_args))
        flight = self.read_flight()
        self.server_hello(flight[2])
        read = self.client_flight(flight, split_cke_with_data=split_data)
        self.server_finish(read)

    def echo(self, text):
        self.c.send(23, text)
        ctype, body = self.c.read_record()
        return body.decode() if ctype == 23 else "record %d" % ctype


def run(port, mode, cert, key):
    cl = Client(port, mode, cert, key)
    c = cl.c
    if mode == "sslv2-empty":
        c.send_raw(b"\x80\x00")
        c.read_record()
        return "no alert"
    if mode == "sslv2-alone" or mode.startswith("sslv2-after-"):
        # msg_type, version, the three lengths, one cipher spec, no session
        # id, the challenge; the client random is the challenge right-aligned.
        challenge = os.urandom(16)
        specs = struct.pack(">I", DHE_AES128_GCM)[1:]
        msg = b"\x01\x03\x03" + struct.pack(">HHH", len(specs), 0, len(challenge)) + specs + \
            challenge
        if mode.startswith("sslv2-after-"):
            held = int(mode[len("sslv2-after-"):])
            c.send(22, cl.hello([ECDHE_AES128_GCM])[:held])
        c.send_raw(struct.pack(">H", 0x8000 | len(msg)) + msg)
        c.transcript += msg
        cl.client_random = bytes(32 - len(challenge)) + challenge
        flight = cl.read_flight()
        cl.server_hello(flight[2])
        cl.server_finish(cl.client_flight(flight))
        return cl.echo(b"ping")
    if mode == "ch-truncated-48":
        hello = cl.hello([ECDHE_AES128_GCM])[:-48]
        hello = b"\x01" + (len(hello) - 4).to_bytes(3, "big") + hello[4:]
        c.send(22, hello)
        c.read_record()
        return "no alert"
    plain = re.match(r"plain-record-(\d+)$", mode)
    if plain:
        # A ClientHello padded to fill a record of that many bytes.
        n = int(plain.group(1))
        hello = cl.hello([ECDHE_AES128_GCM], padding=n - len(cl.hello([ECDHE_AES128_GCM])) - 4)
        c.transcript += hello
        c.send_raw(b"\x16\x03\x03" + n.to_bytes(2, "big") + hello)
        flight = cl.read_flight()
        cl.server_hello(flight[2])
        cl.server_finish(cl.client_flight(flight))
        return cl.echo(b"ping")
    if mode in ("plain-overflow", "record-65535"):
        hello = cl.hello([ECDHE_AES128_GCM])
        if mode == "plain-overflow":
            c.send(22, hello + bytes(16385 - len(hello)))
        else:
            c.send_raw(b"\x16\x03\x01\xff\xff" + hello + bytes(65535 - len(hello)))
        c.read_record()
        return "no alert"
    if mode.startswith("downgrade-"):
        c.send_hs(cl.hello([0x002F, ECDHE_AES128_GCM], minor=int(mode[len("downgrade-"):])))
        flight = cl.read_flight()
        random = flight[2][2:34]
        return "sentinel 00" if random[24:] == b"DOWNGRD\x00" else "no sentinel"
    frag = re.match(r"(cert-)?frag-(\d+)$", mode)
    if frag:
        c.frag = int(frag.group(2))
        if frag.group(1):
            cl.mode = "cv-sha256"
    split = re.match(r"(split|ccs-in)-(hello|finished)-(\d+)$", mode)
    if split:
        msg_type = 1 if split.group(2) == "hello" else 20
        c.split[msg_type] = (int(split.group(3)), split.group(1) == "ccs-in")
    idle = re.match(r"(warnings|empty|empty-data)-(\d+)$", mode)
    if idle and idle.group(1) != "empty-data":
        # unrecognized_name (RFC 6066 3) as a warning, or empty records.
        one = b"\x15\x03\x03\x00\x02\x01\x70" if idle.group(1) == "warnings" else c.seal(22, b"")
        cl.after_hello = one * int(idle.group(2))
    suites = {"chacha-overflow": [ECDHE_CHACHA]}.get(mode, [ECDHE_AES128_GCM])
    if mode.startswith("dhe-"):
        suites = [DHE_AES128_GCM]
    hello_args = {}
    if mode.startswith("cke-p256-"):
        hello_args["groups"] = (23,)
    if mode == "comp-no-null":
        hello_args["comp"] = b"\x01"
    if mode == "ecpf-no-uncompressed":
        hello_args["point_formats"] = b"\x01"
    if not cl.handshake(suites, **hello_args):
        c.read_record()
        return "no alert"
    if mode == "chacha-overflow":
        c.send(23, bytes(16385))
        c.read_record()
        return "no alert"
    if mode == "gcm-ciphertext-overflow":
        c.send_raw(b"\x17\x03\x03" + vec(os.urandom(16384 + 2049), 2))
        c.read_record()
        return "no alert"
    ciphertext = re.match(r"gcm-record-(\d+)$", mode)
    if ciphertext:
        c.send_raw(b"\x17\x03\x03" + vec(os.urandom(int(ciphertext.group(1))), 2))
        c.read_record()
        return "no alert"
    if idle and idle.group(1) == "empty-data":
        for _ in range(int(idle.group(2))):
            c.send(23, b"")
    if mode == "reneg-scsv-and-ri":
        cl.renegotiate(scsv=True)
        return "renegotiated"
    if mode == "reneg-no-ems":
        cl.renegotiate(ems=False)
        return "renegotiated"
    if mode == "reneg-data-in-cke":
        first = cl.echo(b"one")
        cl.renegotiate(split_data=b"GET /mid")
        ctype, body = c.read_record()
        return first + " " + (body.decode() if ctype == 23 else "record %d" % ctype)
    if mode.startswith("cv-sha"):
        schemes = []
        req = cl.cert_request or b""
        if req:
            pos = 1 + req[0]
            n = struct.unpack(">H", req[pos:pos + 2])[0]
            schemes = ["%04x" % struct.unpack(">H", req[pos + 2 + i:pos + 4 + i])[0]
                       for i in range(0, n, 2)]
        return "established " + ",".join(schemes)
    return cl.echo(b"ping")


def run_one(port, mode, cert, key):
    started = time.monotonic()
    try:
        result = run(port, mode, cert, key)
    except Alert as a:
        result = str(a)
    except Closed:
        result = "closed"
    except socket.timeout:
        result = "timeout"
    except (ConnectionResetError, BrokenPipeError):
        result = "closed"
    if mode == "sslv2-empty":
        result += " after %s" % ("under 5 s" if time.monotonic() - started < 5 else "5 s or more")
    return result


def offsets(base):
    """Every place the message a split mode names can be cut."""
    if base.endswith("hello"):
        probe = Client.__new__(Client)
        probe.client_random = bytes(32)
        return split_offsets(probe.hello([ECDHE_AES128_GCM]))
    # A Finished: its header and 12 bytes of verify data.
    return split_offsets(bytes(16))


def main():
    port, mode, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    cert = sys.argv[4] if len(sys.argv) > 5 else None
    key = sys.argv[5] if len(sys.argv) > 5 else None
    if mode.endswith("-all"):
        # One connection for each place: "K result" lines.
        base = mode[:-len("-all")]
        result = "\n".join("%d %s" % (k, run_one(port, "%s-%d" % (base, k), cert, key))
                           for k in offsets(base))
    else:
        result = run_one(port, mode, cert, key)
    with open(out_path, "w") as f:
        f.write(result + "\n")


if __name__ == "__main__":
    main()
