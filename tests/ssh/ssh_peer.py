#!/usr/bin/python3
"""A scripted SSH packet peer for the transport tests, built only on
python3-cryptography, Python's hmac, hashlib and zlib, and (for Twofish)
Crypt::Twofish through a perl helper process.

    ssh_peer.py PORT SCRIPT.json RESULT

Listens on 127.0.0.1:PORT, accepts one connection and runs the script's
steps. The script names the protection of both directions ("c2s" is what
the client sends, "s2c" what this peer sends): cipher and MAC names as on
the wire, keys in hex, whether zlib is on, and the starting sequence
numbers. Steps:

    {"op": "recv", "timeout_ms": N}   read one packet; record its payload
    {"op": "echo", "count": N}        recv, then send the same payload
    {"op": "recv_data", "total": N, "timeout_ms": T}  recv until N
                                      CHANNEL_DATA packets in all have been
                                      recorded by the script's steps
    {"op": "send", "payload": HEX, "fill": N, "padding": P,
     "length": L, "flip": I}          send one packet (payload, or N bytes
                                      of 0x5a; an explicit padding length;
                                      L written as packet_length instead
                                      of the true one, then encrypted,
                                      MACed and tagged as any packet; byte
                                      I of the wire bytes flipped,
                                      negative counts from the end)
    {"op": "dump", ...}               as send, but record the wire bytes
                                      instead of sending them
    {"op": "raw", "data": HEX}        send bytes as they stand
    {"op": "flood", "payload": HEX, "ms": T, "drain_ms": D}
                                      send the packet over and over for T ms,
                                      in batches, as fast as the client takes
                                      them in (our send buffer is small),
                                      reading every packet the client
                                      sends meanwhile and after the last until
                                      none came for D ms (500), so that the
                                      answers to a flood never fill either
                                      side's buffers: one "flood SENT replies
                                      COUNT" result
    In a send's payload "{chanN}" stands for the client channel number of
    the N-th CHANNEL_OPEN received (8 hex digits); "string_fill": N appends
    an SSH string of N bytes 0x5a; "repeat": K sends the packet K times;
    "cut": N sends only the first N wire bytes (negative: all but the last
    -N); "drip_bytes": B with "drip_ms": M sends the wire B bytes at a time,
    M ms apart, and stops early once the client sends or closes (one
    "dripped SENT of TOTAL" result), unless "drip_through" is true.
    {"op": "sleep", "ms": N}
    {"op": "rcvbuf", "bytes": N}      shrink our receive buffer (SO_RCVBUF)
    {"op": "drain", "timeout_ms": N}  read every byte until the client
                                      closes, then parse them as packets:
                                      one "drained COUNT TAIL FULL" result,
                                      COUNT whole packets (their MACs
                                      checked), then TAIL bytes of a packet
                                      of FULL wire bytes that never ended
                                      (0 0 when the bytes end on a packet's
                                      end; "drained ... MACFAIL" when a
                                      whole packet's MAC fails)
    {"op": "close"}                   end our sending direction (FIN)
    "zlib_restart": true on a recv or send step starts that direction's zlib
    stream again (the client installed new keys).
    {"op": "expect_close", "timeout_ms": N}  record "closed" or "open"
    {"op": "kex", "hostkey": NAME, "stop": WHERE, "after": [HEX, ...],
     "hold_reply": BOOL, "timeout_ms": N}                 a key re-exchange started by this peer:
                                      KEXINIT (curve25519-sha256@libssh.org,
                                      ssh-ed25519, aes128-ctr, hmac-sha2-256,
                                      no compression), then the client's
                                      packets until its NEWKEYS: its KEXINIT
                                      and KEX_ECDH_INIT are answered with the
                                      reply, signed by the Ed25519 host key
                                      made from NAME, and NEWKEYS, after which
                                      the payloads of "after" are sent under
                                      the new keys at once. "stop": "kexinit"
                                      answers nothing after our KEXINIT,
                                      "newkeys" sends the reply but never
                                      NEWKEYS. "hold_reply": true keeps the
                                      reply until the client sends IGNORE,
                                      so that the exchange stays open while
                                      the test acts. Packets of other types than
                                      20 to 49 are recorded as recv records
                                      them; then one "kex TYPES END" result:
                                      the message types (decimal) the client
                                      sent from its KEXINIT to its NEWKEYS,
                                      in order, and "done", "TIMEOUT" or
                                      "closed". The first exchange's H is the
                                      session id. The identification strings
                                      are "v_c" and "v_s" of the script.
        More keys of a kex step:
        "strict": BOOL                our KEXINIT offers OpenSSH's strict key
                                      exchange (kex-strict-s-v00@openssh.com)
                                      when true; in the first exchange, a
                                      client KEXINIT that offers the client's
                                      name (kex-strict-c-v00@openssh.com) then
                                      makes it strict for the connection: each
                                      direction's sequence number starts again
                                      at 0 after its NEWKEYS, in this and every
                                      later exchange. With the key given the
                                      result reads "kex TYPES END OFFER MODE":
                                      OFFER "offered" or "-" (the client's
                                      KEXINIT named kex-strict-c-v00), MODE
                                      "strict" or "lax" (the connection's).
        "during": [HEX, ...], "during_repeat": N
                                      payloads sent (N times over) right after
                                      our KEXINIT, as a server that breaks
                                      RFC 4253 section 7.1 would; a client
                                      that ends the connection meanwhile ends
                                      the step ("kex - closed").
        "cipher": NAME                the cipher of the new keys (aes128-ctr,
                                      or chacha20-poly1305@openssh.com)
        "inject_ignore": BOOL         a man in the middle before the keys: an
                                      IGNORE the server never sent goes out
                                      just before our NEWKEYS (the server's
                                      sequence number does not count it; the
                                      first exchange only, where packets are
                                      plain).
        "drop_first_after": BOOL      ... and the server's first packet under
                                      the new keys (the first of "after") is
                                      made but never arrives.

Results, one line per recv, echo, dump, drip or expect_close step ("payload HEX
PADDING PACKET_LENGTH MAC_LENGTH HEAD" with "-" for an empty payload and
HEAD the first two bytes of the payload as sent (before inflating), "MACFAIL",
"TIMEOUT", "wire HEX", "dripped SENT of TOTAL", "drained ...", "closed", "open"), and one per
kex step, are written to RESULT when the script ends or the connection drops ("ERROR ...").
"""

import hashlib
import hmac
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import warnings
import zlib

warnings.filterwarnings("ignore")

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.poly1305 import Poly1305  # noqa: E402

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4, Blowfish, TripleDES
except ImportError:  # older python3-cryptography
    ARC4, Blowfish, TripleDES = algorithms.ARC4, algorithms.Blowfish, algorithms.TripleDES

# name: (hash, bytes on the wire, key bytes)
MACS = {
    "none": (None, 0, 0),
    "hmac-sha1": ("sha1", 20, 20),
    "hmac-sha1-96": ("sha1", 12, 20),
    "hmac-md5": ("md5", 16, 16),
    "hmac-sha2-256": ("sha256", 32, 32),
    "hmac-sha2-512": ("sha512", 64, 64),
    "hmac-ripemd160": ("ripemd160", 20, 20),
}


class TwofishEcb:
    """Twofish blocks from Crypt::Twofish in a perl process (one per key)."""

    PROG = (
        "use Crypt::Twofish; $|=1; my $c = Crypt::Twofish->new(pack('H*', shift));"
        "while (<STDIN>) { chomp; my ($d, $h) = split / /; my $b = pack('H*', $h); my $o = '';"
        "for (my $i = 0; $i < length($b); $i += 16) { my $x = substr($b, $i, 16);"
        "$o .= $d eq 'e' ? $c->encrypt($x) : $c->decrypt($x); } print unpack('H*', $o), \"\\n\"; }"
    )

    def __init__(self, key):
        self.p = subprocess.Popen(["perl", "-e", self.PROG, key.hex()], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def run(self, d, data):
        self.p.stdin.write(d + " " + data.hex() + "\n")
        self.p.stdin.flush()
        return bytes.fromhex(self.p.stdout.readline().strip())


class TwofishCbc:
    def __init__(self, key, iv, encrypt):
        self.ecb = TwofishEcb(key)
        self.iv = iv
        self.encrypt = encrypt

    def update(self, data):
        out = b""
        for i in range(0, len(data), 16):
            blk = data[i:i + 16]
            if self.encrypt:
                c = self.ecb.run("e", bytes(a ^ b for a, b in zip(blk, self.iv)))
                out += c
                self.iv = c
            else:
                p = self.ecb.run("d", blk)
                out += bytes(a ^ b for a, b in zip(p, self.iv))
                self.iv = blk
        return out


def make_cipher(name, key, iv, encrypt):
    """A stream object with update(), and the block size the packet uses."""
    if name == "none":
        return None, 8
    if name.startswith("aes"):
        bits = int(name[3:6])
        algo = algorithms.AES(key[:bits // 8])
        mode = modes.CTR(iv[:16]) if name.endswith("ctr") else modes.CBC(iv[:16])
        c = Cipher(algo, mode)
        return (c.encryptor() if encrypt else c.decryptor()), 16
    if name.startswith("twofish"):
        bits = int(name[7:10])
        return TwofishCbc(key[:bits // 8], iv[:16], encrypt), 16
    if name == "blowfish-cbc":
        c = Cipher(Blowfish(key[:16]), modes.CBC(iv[:8]))
        return (c.encryptor() if encrypt else c.decryptor()), 8
    if name == "3des-cbc":
        c = Cipher(TripleDES(key[:24]), modes.CBC(iv[:8]))
        return (c.encryptor() if encrypt else c.decryptor()), 8
    if name.startswith("arcfour"):
        bits = int(name[7:])
        c = Cipher(ARC4(key[:bits // 8]), mode=None)
        s = c.encryptor() if encrypt else c.decryptor()
        s.update(b"\0" * 1536)  # RFC 4345: the first 1536 bytes are dropped
        return s, 8
    raise ValueError(name)


def chacha_stream(key, seq, counter, data):
    nonce = struct.pack("<Q", counter) + struct.pack(">Q", seq)
    return Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(data)


class Direction:
    def __init__(self, conf, encrypt):
        conf = conf or {}
        self.cipher_name = conf.get("cipher", "none")
        self.key = bytes.fromhex(conf.get("key", ""))
        self.iv = bytes.fromhex(conf.get("iv", ""))
        self.mac_name = conf.get("mac", "none")
        self.mac_key = bytes.fromhex(conf.get("mackey", ""))
        self.seq = conf.get("seq", 0)
        self.zlib = conf.get("zlib", False)
        self.chacha = self.cipher_name == "chacha20-poly1305@openssh.com"
        self.cbc = self.cipher_name.endswith("-cbc")
        if self.chacha:
            self.stream, self.block = None, 8
        else:
            self.stream, self.block = make_cipher(self.cipher_name, self.key, self.iv, encrypt)
        self.hash, self.mac_len, key_len = MACS[self.mac_name]
        self.mac_key = self.mac_key[:key_len]
        if self.chacha:
            self.mac_len = 16
        self.comp = zlib.compressobj() if encrypt else zlib.decompressobj()

    def mac(self, packet):
        if self.hash is None:
            return b""
        m = hmac.new(self.mac_key, struct.pack(">I", self.seq & 0xffffffff) + packet, self.hash)
        return m.digest()[:self.mac_len]


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def recv_packet(sock, d):
    """One packet from the client: its payload, or a text naming the fault."""
    if d.chacha:
        enc_len = read_exact(sock, 4)
        plen = struct.unpack(">I", chacha_stream(d.key[32:], d.seq, 0, enc_len))[0]
        body = read_exact(sock, plen + 16)
        poly_key = chacha_stream(d.key[:32], d.seq, 0, b"\0" * 32)
        p = Poly1305(poly_key)
        p.update(enc_len + body[:-16])
        if not hmac.compare_digest(p.finalize(), body[-16:]):
            d.seq = (d.seq + 1) & 0xffffffff
            return "MACFAIL"
        packet = struct.pack(">I", plen) + chacha_stream(d.key[:32], d.seq, 1, body[:-16])
    else:
        first = read_exact(sock, max(d.block, 4) if d.stream else 4)
        if d.stream:
            first = d.stream.update(first)
        plen = struct.unpack(">I", first[:4])[0]
        rest = read_exact(sock, plen + 4 - len(first))
        if d.stream:
            rest = d.stream.update(rest)
        packet = first + rest
        mac = read_exact(sock, d.mac_len)
        if not hmac.compare_digest(mac, d.mac(packet)):
            d.seq = (d.seq + 1) & 0xffffffff
            return "MACFAIL"
        if (plen + 4) % max(d.block, 8):
            d.seq = (d.seq + 1) & 0xffffffff
            return "BADLENGTH"
    d.seq = (d.seq + 1) & 0xffffffff
    pad = packet[4]
    payload = packet[5:len(packet) - pad]
    head = payload[:2].hex() or "-"
    if d.zlib:
        payload = d.comp.decompress(payload)
    if payload[:1] == b"\x5a":
        tlen = struct.unpack(">I", payload[1:5])[0]
        OPENS.append(payload[5 + tlen:9 + tlen].hex())
    return "payload %s %d %d %d %s" % (payload.hex() or "-", pad, plen, d.mac_len, head)


# Client channel numbers of the CHANNEL_OPENs received, as hex.
OPENS = []


def step_payload(step):
    text = step.get("payload", "")
    for i, num in enumerate(OPENS):
        text = text.replace("{chan%d}" % i, num)
    payload = bytes.fromhex(text)
    if "fill" in step:
        payload = b"\x5a" * step["fill"]
    if "string_fill" in step:
        payload += struct.pack(">I", step["string_fill"]) + b"\x5a" * step["string_fill"]
    return payload


def build_packet(d, payload, padding=None, length=None):
    if d.zlib:
        payload = d.comp.compress(payload) + d.comp.flush(zlib.Z_SYNC_FLUSH)
    block = max(d.block, 8)
    if padding is None:
        # At least 4 bytes, and the packet (without the length field under
        # chacha20-poly1305) a whole number of blocks.
        if d.chacha:
            padding = ((8 - (len(payload) + 5) % 8) % 8) + 4
        else:
            padding = ((block - (len(payload) + 9) % block) % block) + 4
            if len(payload) + 5 + padding < 16:
                padding += block
    if length is None:
        length = len(payload) + 1 + padding
    packet = struct.pack(">IB", length, padding) + payload + os.urandom(padding)
    if d.chacha:
        enc = chacha_stream(d.key[32:], d.seq, 0, packet[:4]) + \
            chacha_stream(d.key[:32], d.seq, 1, packet[4:])
        p = Poly1305(chacha_stream(d.key[:32], d.seq, 0, b"\0" * 32))
        p.update(enc)
        wire = enc + p.finalize()
    else:
        body = packet
        if d.cbc and len(body) % d.block:
            # A packet that is not whole blocks (a test of the receiver's
            # check, which reads only the first): CBC encrypts whole blocks.
            body += b"\0" * (-len(body) % d.block)
        wire = (d.stream.update(body) if d.stream else body) + d.mac(packet)
    d.seq = (d.seq + 1) & 0xffffffff
    return wire


def drip(sock, wire, size, ms, through=False):
    """Sends wire size bytes at a time, ms apart; stops once the client has
    sent something or closed, unless through. Returns the count sent."""
    sent = 0
    while sent < len(wire):
        try:
            sock.sendall(wire[sent:sent + size])
        except ConnectionError:
            break
        sent = min(sent + size, len(wire))
        if sent >= len(wire):
            break
        if through:
            time.sleep(ms / 1000.0)
        elif select.select([sock], [], [], ms / 1000.0)[0]:
            break
    return sent


def flood(sock, c2s, s2c, payload, ms, drain_ms):
    """Sends payload as packets for ms; see "flood"."""
    batch = 64
    plain_out = s2c.stream is None and not s2c.chacha and s2c.hash is None and not s2c.zlib
    plain_in = c2s.stream is None and not c2s.chacha and c2s.hash is None and not c2s.zlib
    wire = build_packet(s2c, payload) if plain_out else None
    if plain_out:
        s2c.seq = (s2c.seq - 1) & 0xffffffff
    # What waits unread is bounded by the buffers: a small one on this side.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    sent = replies = 0
    pending = b""

    def take_replies():
        """Reads what the client sent: plain packets in bulk, else one by one."""
        nonlocal pending
        count = 0
        if not plain_in:
            recv_packet(sock, c2s)
            return 1
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise EOFError
        pending += chunk
        while len(pending) >= 4:
            size = 4 + struct.unpack(">I", pending[:4])[0]
            if len(pending) < size:
                break
            pending = pending[size:]
            c2s.seq = (c2s.seq + 1) & 0xffffffff
            count += 1
        return count

    end = time.monotonic() + ms / 1000.0
    while time.monotonic() < end:
        readable, writable, _ = select.select([sock], [sock], [], 0.05)
        if readable:
            replies += take_replies()
        if writable:
            if plain_out:
                sock.sendall(wire * batch)
                s2c.seq = (s2c.seq + batch) & 0xffffffff
            else:
                sock.sendall(b"".join(build_packet(s2c, payload) for _ in range(batch)))
            sent += batch
    while select.select([sock], [], [], drain_ms / 1000.0)[0]:
        replies += take_replies()
    return "flood %d replies %d" % (sent, replies)


def drain(sock, d, timeout_ms):
    """Reads until the client closes (or timeout_ms of silence) and parses
    what came as packets of the client's protection; see "drain"."""
    data = bytearray()
    sock.settimeout(timeout_ms / 1000.0)
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    count = pos = 0
    while pos < len(data):
        if d.chacha or d.stream:
            return "drained %d UNSUPPORTED" % count
        if len(data) - pos < 4:
            return "drained %d %d 0" % (count, len(data) - pos)
        plen = struct.unpack(">I", bytes(data[pos:pos + 4]))[0]
        full = 4 + plen + d.mac_len
        if len(data) - pos < full:
            return "drained %d %d %d" % (count, len(data) - pos, full)
        packet = bytes(data[pos:pos + 4 + plen])
        if not hmac.compare_digest(bytes(data[pos + 4 + plen:pos + full]), d.mac(packet)):
            return "drained %d MACFAIL" % count
        d.seq = (d.seq + 1) & 0xffffffff
        pos += full
        count += 1
    return "drained %d 0 0" % count


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def ssh_mpint(b):
    """The mpint of the unsigned big-endian number b."""
    b = b.lstrip(b"\0")
    if b and b[0] & 0x80:
        b = b"\0" + b
    return ssh_string(b)


def read_string(data, pos):
    n = struct.unpack(">I", data[pos:pos + 4])[0]
    return data[pos + 4:pos + 4 + n], pos + 4 + n


class Rekey:
    """A key re-exchange this peer starts (RFC 4253 sections 7 and 8,
    curve25519-sha256@libssh.org, ssh-ed25519 host key)."""

    # Identification strings and the session id of the connection, and
    # whether the connection keeps strict key exchange.
    v_c = b"SSH-2.0-ZavoraTest"
    v_s = b"SSH-2.0-PythonPeer"
    session_id = None
    strict = False
    CIPHER = "aes128-ctr"
    MAC = "hmac-sha2-256"
    STRICT_S = "kex-strict-s-v00@openssh.com"
    STRICT_C = "kex-strict-c-v00@openssh.com"

    def __init__(self, host_key_name, offer_strict=False, cipher=CIPHER):
        seed = hashlib.sha256(b"host key " + host_key_name.encode()).digest()
        self.host = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        self.cipher = cipher
        kex = "curve25519-sha256@libssh.org" + ("," + self.STRICT_S if offer_strict else "")
        lists = [kex, "ssh-ed25519", cipher, cipher,
                 self.MAC, self.MAC, "none", "none", "", ""]
        self.i_s = b"\x14" + os.urandom(16) + b"".join(ssh_string(x.encode()) for x in lists) + \
            b"\0" + struct.pack(">I", 0)
        self.i_c = None
        self.keys = None

    def reply(self, init):
        """The KEX_ECDH_REPLY to the client's KEX_ECDH_INIT; derives the keys."""
        q_c, _ = read_string(init, 1)
        eph = x25519.X25519PrivateKey.generate()
        q_s = eph.public_key().public_bytes(serialization.Encoding.Raw,
                                            serialization.PublicFormat.Raw)
        k = ssh_mpint(eph.exchange(x25519.X25519PublicKey.from_public_bytes(q_c)))
        pub = self.host.public_key().public_bytes(serialization.Encoding.Raw,
                                                  serialization.PublicFormat.Raw)
        k_s = ssh_string(b"ssh-ed25519") + ssh_string(pub)
        h = hashlib.sha256(ssh_string(self.v_c) + ssh_string(self.v_s) + ssh_string(self.i_c) +
                           ssh_string(self.i_s) + ssh_string(k_s) + ssh_string(q_c) +
                           ssh_string(q_s) + k).digest()
        if Rekey.session_id is None:
            Rekey.session_id = h
        sig = ssh_string(b"ssh-ed25519") + ssh_string(self.host.sign(h))

        def derive(letter, n):
            out = hashlib.sha256(k + h + letter + Rekey.session_id).digest()
            while len(out) < n:
                out += hashlib.sha256(k + h + out).digest()
            return out[:n]

        # IVs, cipher keys, MAC keys (the MAC is not applied under chacha).
        iv, key = (0, 64) if self.cipher.startswith("chacha20") else (16, 16)
        self.keys = [derive(bytes([ord("A") + i]), n).hex() for i, n in
                     enumerate([iv, iv, key, key, 32, 32])]
        return b"\x1f" + ssh_string(k_s) + ssh_string(q_s) + ssh_string(sig)

    def direction(self, old, c2s):
        """The protection of one direction under the new keys; the sequence
        number goes on, or starts again at 0 under strict key exchange."""
        k = self.keys
        conf = {"cipher": self.cipher, "mac": self.MAC, "key": k[2 if c2s else 3],
                "iv": k[0 if c2s else 1], "mackey": k[4 if c2s else 5],
                "seq": 0 if Rekey.strict else old.seq}
        return Direction(conf, not c2s)


def run_kex(sock, step, dirs, results):
    """One kex step (see the module's text); dirs is [c2s, s2c], replaced as
    the new keys come into use. False when the connection ended."""
    first = Rekey.session_id is None
    kex = Rekey(step.get("hostkey", "a"), step.get("strict", False),
                step.get("cipher", Rekey.CIPHER))
    stop = step.get("stop")
    sock.sendall(build_packet(dirs[1], kex.i_s))
    order = []
    end = "done"
    held_init = None
    offered = False
    try:
        for _ in range(step.get("during_repeat", 1)):
            for hexpart in step.get("during", []):
                sock.sendall(build_packet(dirs[1], bytes.fromhex(hexpart)))
    except ConnectionError:
        results.append("kex - closed")
        return False

    def answer(init):
        sock.sendall(build_packet(dirs[1], kex.reply(init)))
        if stop != "newkeys":
            if step.get("inject_ignore"):
                # Made as the server's next packet would be, yet not counted
                # by the server: plain packets carry no MAC.
                sock.sendall(build_packet(dirs[1], b"\x02" + ssh_string(b"")))
                dirs[1].seq = (dirs[1].seq - 1) & 0xffffffff
            sock.sendall(build_packet(dirs[1], b"\x15"))
            dirs[1] = kex.direction(dirs[1], False)
            for i, hexpart in enumerate(step.get("after", [])):
                wire = build_packet(dirs[1], bytes.fromhex(hexpart))
                if i != 0 or not step.get("drop_first_after"):
                    sock.sendall(wire)

    sock.settimeout(step.get("timeout_ms", 10000) / 1000.0)
    while True:
        try:
            r = recv_packet(sock, dirs[0])
        except socket.timeout:
            end = "TIMEOUT"
            break
        except (EOFError, ConnectionError):
            end = "closed"
            break
        if not r.startswith("payload "):
            results.append(r)
            continue
        payload = bytes.fromhex(r.split()[1].strip("-"))
        mtype = payload[0] if payload else -1
        if kex.i_c is not None:
            order.append(str(mtype))
        if not 20 <= mtype <= 49:
            results.append(r)
            if mtype == 2 and held_init is not None:
                answer(held_init)
                held_init = None
            continue
        if mtype == 20 and kex.i_c is None:
            kex.i_c = payload
            order.append("20")
            client_kex, _ = read_string(payload, 17)
            offered = Rekey.STRICT_C in client_kex.decode().split(",")
            if first and step.get("strict") and offered:
                Rekey.strict = True
        elif mtype == 30 and stop != "kexinit":
            if step.get("hold_reply"):
                held_init = payload
            else:
                answer(payload)
        elif mtype == 21 and kex.keys is not None:
            dirs[0] = kex.direction(dirs[0], True)
            if stop != "newkeys":
                break
    line = "kex %s %s" % (",".join(order) or "-", end)
    if "strict" in step:
        line += " %s %s" % ("offered" if offered else "-", "strict" if Rekey.strict else "lax")
    results.append(line)
    return end != "closed"


def main():
    port, script_path, result_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    script = json.load(open(script_path))
    results = []
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1)
    srv.settimeout(20)
    try:
        sock, _ = srv.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c2s = Direction(script.get("c2s"), False)
        s2c = Direction(script.get("s2c"), True)
        Rekey.v_c = script.get("v_c", "SSH-2.0-ZavoraTest").encode()
        Rekey.v_s = script.get("v_s", "SSH-2.0-PythonPeer").encode()
        for step in script["steps"]:
            op = step["op"]
            if op == "kex":
                dirs = [c2s, s2c]
                connected = run_kex(sock, step, dirs, results)
                c2s, s2c = dirs
                if not connected:
                    break
                continue
            if step.get("zlib_restart"):
                # The other side installed new keys: its stream starts again.
                if op in ("recv", "echo"):
                    c2s.comp = zlib.decompressobj()
                else:
                    s2c.comp = zlib.compressobj()
            if op in ("recv", "echo"):
                for _ in range(step.get("count", 1)):
                    sock.settimeout(step.get("timeout_ms", 10000) / 1000.0)
                    try:
                        r = recv_packet(sock, c2s)
                    except socket.timeout:
                        r = "TIMEOUT"
                    results.append(r)
                    if op == "echo" and r.startswith("payload "):
                        hexpart = r.split()[1]
                        sock.sendall(build_packet(s2c, bytes.fromhex(hexpart.strip("-"))))
            elif op == "recv_data":
                sock.settimeout(step.get("timeout_ms", 10000) / 1000.0)
                while sum(r.startswith("payload 5e") for r in results) < step["total"]:
                    try:
                        r = recv_packet(sock, c2s)
                    except socket.timeout:
                        results.append("TIMEOUT")
                        break
                    results.append(r)
            elif op in ("send", "dump"):
                payload = step_payload(step)
                for _ in range(step.get("repeat", 1)):
                    wire = bytearray(build_packet(s2c, payload, step.get("padding"),
                                                  step.get("length")))
                    if "flip" in step:
                        wire[step["flip"]] ^= 0x01
                    if "cut" in step:
                        wire = wire[:step["cut"]]
                    if op == "dump":
                        results.append("wire " + bytes(wire).hex())
                    elif "drip_bytes" in step:
                        n = drip(sock, bytes(wire), step["drip_bytes"], step["drip_ms"],
                                 step.get("drip_through", False))
                        results.append("dripped %d of %d" % (n, len(wire)))
                    else:
                        sock.sendall(bytes(wire))
            elif op == "flood":
                results.append(flood(sock, c2s, s2c, step_payload(step), step["ms"],
                                     step.get("drain_ms", 500)))
            elif op == "raw":
                sock.sendall(bytes.fromhex(step["data"]))
            elif op == "close":
                sock.shutdown(socket.SHUT_WR)
            elif op == "sleep":
                time.sleep(step["ms"] / 1000.0)
            elif op == "rcvbuf":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, step["bytes"])
            elif op == "drain":
                results.append(drain(sock, c2s, step.get("timeout_ms", 10000)))
            elif op == "expect_close":
                sock.settimeout(step.get("timeout_ms", 5000) / 1000.0)
                try:
                    results.append("closed" if sock.recv(65536) == b"" else "open")
                except socket.timeout:
                    results.append("open")
                except ConnectionResetError:
                    results.append("closed")
        time.sleep(script.get("linger_ms", 0) / 1000.0)
    except (EOFError, ConnectionError, socket.timeout) as e:
        results.append("ERROR " + type(e).__name__)
    with open(result_path + ".tmp", "w") as f:
        f.write("".join(r + "\n" for r in results))
    os.rename(result_path + ".tmp", result_path)


if __name__ == "__main__":
    main()
