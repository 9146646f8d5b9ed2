#!/usr/bin/env python3
"""A scripted TLS 1.2 server that resumes sessions and renegotiates, rightly
or not, for the client's checks of both.

Every handshake is ECDHE (x25519) with TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
signed with the key of the certificate it sends; the first handshake of a
connection sends PKI/server.pem and PKI/int.pem (the channel tests' PKI,
whose intermediate key signs the other leaves made here). Each connection
ends with "hello" as application data once the client's Finished is checked.

Resumption, two connections: the first a full handshake that gives the
session an id, the second, offered that id, resumes it with

  resume-good        the session's suite and extended_master_secret
  resume-suite       TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 instead
  resume-drop-ems    a session made with extended_master_secret, resumed
                     without it
  resume-add-ems     a session made without it, resumed with it
  resume-good-noems  a session made without it, resumed without it

Renegotiation, one connection: after the first handshake a HelloRequest, and
in the renegotiation (RFC 5746) a Certificate of

  reneg-same         the same chain
  reneg-self         a self-signed certificate for localhost
  reneg-expired      a leaf for localhost under the intermediate that
                     expired yesterday
  reneg-otherhost    a valid leaf for elsewhere.test under the intermediate
  reneg-otherserver  another valid leaf for localhost under the intermediate

For each connection one line goes to OUT: "alert LEVEL DESCRIPTION" for
the first alert the client sent, "resumed" or "full" for a completed
handshake of a resumption mode's second connection (resp. any other),
"renegotiated" after a completed renegotiation, "none" when the client
closed without either.

The end of a connection and the session id offered on the next (RFC 5246
7.2.2): each of these modes runs a fixed series of connections, and each
connection resumes an offered id the server knows (whatever became of the
connections of the session) or makes a new session by a full handshake,
then ends in the named way:

  close         "hello", then the server's close_notify
  badmac        an application-data record whose tag does not verify
  server-alert  the server's fatal alert internal_error
  reneg-refused a renegotiation presenting another server's certificate
  resume-suite  (resuming) the session resumed under another suite
  hello-alert   the ClientHello answered by a fatal handshake_failure

  end-close           close, close
  end-badmac          badmac, close
  end-server-alert    server-alert, close
  end-reneg-refused   reneg-refused, close
  end-resumed-close   close, close, close
  end-resumed-alert   close, server-alert, close
  end-resume-refused  close, resume-suite, close
  end-hello-alert     close, hello-alert, close
  rsa-resume          close, close with a 2048-bit RSA leaf (self-signed,
                      ECDHE_RSA); the minimum RSA key size is the client's
  rsa-full            close with that leaf

Their line for a connection is "HOW ID SAID": HOW "full", "resumed" or
"refused" (hello-alert), ID "id" or "no-id" for the ClientHello's session
id, SAID the first alert the client sent after the server's part ("alert
LEVEL DESCRIPTION"), or "none" for none before the end of the stream.

Usage: tls12_session_server.py PORT MODE PKI_DIR OUT
"""

import datetime
import hashlib
import os
import socket
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.x509.oid import NameOID

from tls12_protection import finished, key_block, prf, vec
from tls_wire import handshake, listen, read_record

SUITE = 0xC02B
OTHER_SUITE = 0xC02F
RSA_SUITE = 0xC02F

END_MODES = {
    "end-close": ["close", "close"],
    "end-badmac": ["badmac", "close"],
    "end-server-alert": ["server-alert", "close"],
    "end-reneg-refused": ["reneg-refused", "close"],
    "end-resumed-close": ["close", "close", "close"],
    "end-resumed-alert": ["close", "server-alert", "close"],
    "end-resume-refused": ["close", "resume-suite", "close"],
    "end-hello-alert": ["close", "hello-alert", "close"],
    "rsa-resume": ["close", "close"],
    "rsa-full": ["close"],
}


class Peer:
    """One connection's record layer: the keys in force and pending for each
    direction, handshake messages reassembled."""

    def __init__(self, conn):
        self.conn = conn
        self.read = self.write = None
        self.rseq = self.wseq = 0
        self.pending_read = self.pending_write = None
        self.hs = b""

    def record(self, ctype, data):
        """The record of data under the write keys in force."""
        if self.write is None:
            return bytes([ctype, 3, 3]) + vec(data, 2)
        self.wseq += 1
        return self.write.seal(self.wseq - 1, ctype, data)

    def ccs(self):
        """The ChangeCipherSpec record; later records go under the pending
        write keys."""
        out = self.record(20, b"\x01")
        self.write, self.wseq = self.pending_write, 0
        return out

    def send(self, ctype, data):
        self.conn.sendall(self.record(ctype, data))

    def next(self):
        """("hs", message), ("ccs", None), ("alert", bytes), ("data", bytes)
        or (None, None) at the end of the stream."""
        while True:
            if len(self.hs) >= 4 and len(self.hs) >= 4 + int.from_bytes(self.hs[1:4], "big"):
                n = 4 + int.from_bytes(self.hs[1:4], "big")
                msg, self.hs = self.hs[:n], self.hs[n:]
                return "hs", msg
            header, body = read_record(self.conn)
            if header is None or body is None:
                return None, None
            if header[0] == 20:
                self.read, self.rseq = self.pending_read, 0
                return "ccs", None
            if self.read is not None:
                body = self.read.open(self.rseq, header[0], body)
                self.rseq += 1
            if header[0] == 21:
                return "alert", body
            if header[0] == 23:
                return "data", body
            self.hs += body

    def handshake(self):
        """The next handshake message, or the report of what ended the wait:
        the client's alert, or "none" at the end of the stream."""
        while True:
            kind, msg = self.next()
            if kind is None:
                return None, "none"
            if kind == "alert":
                return None, "alert %d %d" % (msg[0], msg[1])
            if kind == "hs":
                return msg, None


def hello_fields(msg):
    """The client random, session id and extension types of a ClientHello."""
    body = msg[4:]
    random = body[2:34]
    sid = body[35:35 + body[34]]
    at = 35 + body[34]
    at += 2 + int.from_bytes(body[at:at + 2], "big")
    at += 1 + body[at]
    end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    at += 2
    types = set()
    while at < end:
        types.add(int.from_bytes(body[at:at + 2], "big"))
        at += 4 + int.from_bytes(body[at + 2:at + 4], "big")
    return random, sid, types


def ext(t, data):
    return t.to_bytes(2, "big") + vec(data, 2)


def server_hello(random, sid, suite, ems, reneg):
    exts = ext(0xff01, vec(reneg, 1)) + (ext(23, b"") if ems else b"")
    return handshake(2, b"\x03\x03" + random + vec(sid, 1) + suite.to_bytes(2, "big") + b"\x00" +
                     vec(exts, 2))


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


class Pki:
    def __init__(self, folder):
        def load(name):
            with open(os.path.join(folder, name), "rb") as f:
                return f.read()
        self.leaf = x509.load_pem_x509_certificate(load("server.pem"))
        self.inter = x509.load_pem_x509_certificate(load("int.pem"))
        self.key = serialization.load_pem_private_key(load("server.key"), None)
        self.int_key = serialization.load_pem_private_key(load("int.key"), None)

    def chain(self):
        return [der(self.leaf), der(self.inter)], self.key

    def rsa_chain(self):
        """A self-signed localhost certificate with a 2048-bit RSA key."""
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime.utcnow()
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)
                .sign(key, hashes.SHA256()))
        return [der(cert)], key

    def made(self, name, days_from, days_to, self_signed=False):
        """A fresh P-256 leaf for the DNS name, valid between the two day
        offsets from now, signed by the intermediate (or by itself)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.utcnow()
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        issuer = subject if self_signed else self.inter.subject
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now + datetime.timedelta(days=days_from))
                   .not_valid_after(now + datetime.timedelta(days=days_to))
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), False)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
                   .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                                  False))
        cert = builder.sign(key if self_signed else self.int_key, hashes.SHA256())
        return [der(cert)] + ([] if self_signed else [der(self.inter)]), key

    def renegotiation_chain(self, mode):
        which = mode[len("reneg-"):]
        if which == "same":
            return self.chain()
        if which == "self":
            return self.made("localhost", -1, 2, self_signed=True)
        if which == "expired":
            return self.made("localhost", -3, -1)
        if which == "otherhost":
            return self.made("elsewhere.test", -1, 2)
        return self.made("localhost", -1, 2)


def full_handshake(peer, client_hello, chain, key, ems_wanted, reneg, sid):
    """Answers the ClientHello with a full handshake; (master, client random,
    server random, EMS used, the verify data of both Finished) or a report
    string when the client did not finish. An RSA key gives ECDHE_RSA, an
    EC key ECDHE_ECDSA."""
    cr, _, types = hello_fields(client_hello)
    sr = os.urandom(32)
    ems = ems_wanted and 23 in types
    eph = X25519PrivateKey.generate()
    pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    params = b"\x03\x00\x1d" + vec(pub, 1)
    if isinstance(key, rsa.RSAPrivateKey):
        suite, scheme = RSA_SUITE, b"\x04\x01"
        sig = key.sign(cr + sr + params, padding.PKCS1v15(), hashes.SHA256())
    else:
        suite, scheme = SUITE, b"\x04\x03"
        sig = key.sign(cr + sr + params, ec.ECDSA(hashes.SHA256()))
    flight = [server_hello(sr, sid, suite, ems, reneg),
              handshake(11, vec(b"".join(vec(c, 3) for c in chain), 3)),
              handshake(12, params + scheme + vec(sig, 2)), handshake(14, b"")]
    peer.send(22, b"".join(flight))
    transcript = client_hello + b"".join(flight)
    master = None
    while True:
        msg, said = peer.handshake()
        if msg is None:
            return said
        if msg[0] == 16:
            transcript += msg
            shared = eph.exchange(X25519PublicKey.from_public_bytes(msg[5:5 + msg[4]]))
            if ems:
                master = prf(shared, b"extended master secret", hashlib.sha256(transcript).digest(),
                             48)
            else:
                master = prf(shared, b"master secret", cr + sr, 48)
            peer.pending_read, peer.pending_write = key_block(suite, master, cr, sr)
        elif msg[0] == 20:
            if msg != finished(master, b"client finished", transcript):
                return "bad client finished"
            transcript += msg
            server_fin = finished(master, b"server finished", transcript)
            peer.conn.sendall(peer.ccs() + peer.record(22, server_fin))
            return master, ems, msg[4:], server_fin[4:]
        else:
            transcript += msg


def resume(peer, client_hello, session, mode):
    """Resumes the session (master, EMS, suite) offered in the ClientHello,
    as the mode says; None once the client's Finished is checked, else the
    report string."""
    cr, sid, _ = hello_fields(client_hello)
    master, ems, made_suite = session
    suite = OTHER_SUITE if mode == "resume-suite" else made_suite
    ems_now = {"resume-drop-ems": False, "resume-add-ems": True}.get(mode, ems)
    sr = os.urandom(32)
    hello = server_hello(sr, sid, suite, ems_now, b"")
    peer.pending_read, peer.pending_write = key_block(made_suite, master, cr, sr)
    transcript = client_hello + hello
    server_fin = finished(master, b"server finished", transcript)
    # One write: a client that refuses the hello closes at once, and a
    # write after that could fail before its alert is read.
    peer.conn.sendall(peer.record(22, hello) + peer.ccs() + peer.record(22, server_fin))
    transcript += server_fin
    while True:
        msg, said = peer.handshake()
        if msg is None:
            return said
        if msg[0] == 20:
            if msg != finished(master, b"client finished", transcript):
                return "bad client finished"
            return None


def client_said(peer):
    """The first alert the client sends from now on, or "none" at the end of
    the stream (or when what comes cannot be read)."""
    while True:
        try:
            kind, msg = peer.next()
        except Exception:  # a record that does not open
            return "none"
        if kind is None:
            return "none"
        if kind == "alert":
            return "alert %d %d" % (msg[0], msg[1])


def serve_end(conn, how, pki, sessions, rsa_chain):
    """One connection of an end mode (see the module's text); its line."""
    peer = Peer(conn)
    kind, client_hello = peer.next()
    if kind != "hs" or client_hello[0] != 1:
        return "none"
    _, sid, _ = hello_fields(client_hello)
    offered = "id" if sid else "no-id"
    if how == "hello-alert":
        peer.send(21, b"\x02\x28")
        return "refused %s %s" % (offered, client_said(peer))
    if sid in sessions:
        handshake_kind = "resumed"
        said = resume(peer, client_hello, sessions[sid], how)
        if said is not None:
            return "%s %s %s" % (handshake_kind, offered, said)
    else:
        handshake_kind = "full"
        chain, key = rsa_chain if rsa_chain is not None else pki.chain()
        new_sid = os.urandom(32)
        done = full_handshake(peer, client_hello, chain, key, True, b"", new_sid)
        if isinstance(done, str):
            return "%s %s %s" % (handshake_kind, offered, done)
        master, ems, client_vd, server_vd = done
        sessions[new_sid] = (master, ems, RSA_SUITE if rsa_chain is not None else SUITE)
    if how == "close":
        conn.sendall(peer.record(23, b"hello") + peer.record(21, b"\x01\x00"))
    elif how == "badmac":
        record = bytearray(peer.record(23, b"hello"))
        record[-1] ^= 1
        conn.sendall(bytes(record))
    elif how == "server-alert":
        peer.send(21, b"\x02\x50")
    elif how == "reneg-refused":
        peer.send(22, handshake(0, b""))
        again, said = peer.handshake()
        if again is None:
            return "%s %s %s" % (handshake_kind, offered, said)
        chain, key = pki.renegotiation_chain("reneg-otherserver")
        done = full_handshake(peer, again, chain, key, ems, client_vd + server_vd, b"")
        if isinstance(done, str):
            return "%s %s %s" % (handshake_kind, offered, done)
    return "%s %s %s" % (handshake_kind, offered, client_said(peer))


def serve(conn, mode, pki, sessions):
    peer = Peer(conn)
    kind, client_hello = peer.next()
    if kind != "hs" or client_hello[0] != 1:
        return "none"
    cr, sid, types = hello_fields(client_hello)
    if mode.startswith("resume-") and sid and sid in sessions:
        said = resume(peer, client_hello, sessions[sid], mode)
        if said is not None:
            return said
        peer.send(23, b"hello")
        return "resumed"
    chain, key = pki.chain()
    new_sid = os.urandom(32)
    ems_wanted = mode not in ("resume-add-ems", "resume-good-noems")
    done = full_handshake(peer, client_hello, chain, key, ems_wanted, b"", new_sid)
    if isinstance(done, str):
        return done
    master, ems, client_vd, server_vd = done
    sessions[new_sid] = (master, ems, SUITE)
    if not mode.startswith("reneg-"):
        peer.send(23, b"hello")
        return "full"
    # RFC 5246 7.4.1.1, RFC 5746 3.5: a HelloRequest under the keys in force,
    # answered by a ClientHello carrying our client's verify data.
    peer.send(22, handshake(0, b""))
    again, said = peer.handshake()
    if again is None:
        return said
    if again[0] != 1:
        return "none"
    chain, key = pki.renegotiation_chain(mode)
    # The renegotiation keeps the first handshake's extended_master_secret
    # state, as RFC 7627 5.3 asks of a resumption.
    done = full_handshake(peer, again, chain, key, ems, client_vd + server_vd, b"")
    if isinstance(done, str):
        return done
    peer.send(23, b"hello")
    return "renegotiated"


def main():
    port, mode, folder, out_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    listener = listen(port)
    pki = Pki(folder)
    sessions = {}
    lines = []
    series = END_MODES.get(mode)
    rsa_chain = pki.rsa_chain() if mode.startswith("rsa-") else None
    runs = series if series is not None else [mode] * (2 if mode.startswith("resume-") else 1)
    for how in runs:
        try:
            conn, _ = listener.accept()
        except OSError:
            break
        conn.settimeout(10)
        try:
            if series is not None:
                lines.append(serve_end(conn, how, pki, sessions, rsa_chain))
            else:
                lines.append(serve(conn, mode, pki, sessions))
        except OSError:
            lines.append("none")
        # The client reads what came, then closes: drained, so that our
        # close sends no reset ahead of it.
        try:
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(3)
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
