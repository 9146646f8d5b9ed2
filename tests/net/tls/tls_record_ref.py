#!/usr/bin/env python3
"""Reference record protection for the TLS record-layer tests.

Checks records written by the engine under test and writes records for it to
read, with keys, IVs, MAC secrets and sequence numbers fixed by the test.
Ciphers and AEADs come from python3-cryptography, HMAC from hmac; the SSL 3.0
MAC (RFC 6101 5.2.3.1) is written out here.

Usage: tls_record_ref.py JOB OUT

JOB is a JSON list of tasks. Every task names the protection:
  name, op ("check" or "write"), minor (0 SSL 3.0 .. 4 TLS 1.3),
  cipher ("aes", "3des", "des", "rc4", "chacha"),
  mode ("cbc", "gcm", "chacha", "stream"), mac ("sha1", "sha256", "sha384",
  "md5" or ""), key, iv, mac_key (hex), seq (the first sequence number),
  records: a list of [type, plaintext hex, special].
"check" reads the task's "stream" (hex of whole records) and expects exactly
those records; "write" writes them. Specials of a written record:
  "badpad"     CBC padding with one wrong byte, MAC right
  "badmac"     CBC or stream record whose MAC has one bit flipped
  "padtoolong" CBC padding length byte beyond the fragment
  "zeroinner"  TLS 1.3 inner plaintext of zero bytes only

OUT gets one line per task: "ok NAME", "fail NAME REASON" or "rec NAME HEX".
"""

import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HASHES = {"sha1": hashlib.sha1, "sha256": hashlib.sha256, "sha384": hashlib.sha384,
          "md5": hashlib.md5}


class Direction:
    """The protection state of one direction."""

    def __init__(self, t):
        self.minor = t["minor"]
        self.cipher = t["cipher"]
        self.mode = t["mode"]
        self.mac = t["mac"]
        self.key = bytes.fromhex(t["key"])
        self.iv = bytes.fromhex(t["iv"])
        self.mac_key = bytes.fromhex(t["mac_key"])
        self.seq = t["seq"]
        self.chain = self.iv  # CBC chaining value of SSL 3.0 and TLS 1.0
        self.rc4_enc = None
        self.rc4_dec = None
        if self.cipher == "rc4":
            self.rc4_enc = Cipher(algorithms.ARC4(self.key), mode=None).encryptor()
            self.rc4_dec = Cipher(algorithms.ARC4(self.key), mode=None).decryptor()

    def block_alg(self):
        if self.cipher == "aes":
            return algorithms.AES(self.key)
        return algorithms.TripleDES(self.key)  # an 8-byte key is single DES

    def block_size(self):
        return 16 if self.cipher == "aes" else 8

    def seq_bytes(self):
        return struct.pack(">Q", self.seq)

    def compute_mac(self, ctype, data):
        if self.minor == 0:
            h = HASHES[self.mac]
            n = 48 if self.mac == "md5" else 40
            inner = h(self.mac_key + b"\x36" * n + self.seq_bytes() + bytes([ctype]) +
                      struct.pack(">H", len(data)) + data).digest()
            return h(self.mac_key + b"\x5c" * n + inner).digest()
        header = self.seq_bytes() + bytes([ctype, 3, self.minor]) + struct.pack(">H", len(data))
        return hmac.new(self.mac_key, header + data, HASHES[self.mac]).digest()

    def nonce(self, explicit=None):
        if self.mode == "gcm" and self.minor < 4:
            return self.iv + explicit
        padded = b"\0\0\0\0" + self.seq_bytes()
        return bytes(a ^ b for a, b in zip(self.iv, padded))

    def aead(self):
        return AESGCM(self.key) if self.mode == "gcm" else ChaCha20Poly1305(self.key)

    # ---- writing ----

    def seal(self, ctype, data, special):
        if self.minor == 4:
            zeros = self.seq % 4
            inner = bytes(len(data) + 1 + zeros) if special == "zeroinner" else \
                data + bytes([ctype]) + bytes(zeros)
            header = bytes([23, 3, 3]) + struct.pack(">H", len(inner) + 16)
            frag = self.aead().encrypt(self.nonce(), inner, header)
            return header + frag
        header = bytes([ctype, 3, self.minor])
        if self.mode in ("gcm", "chacha"):
            aad = self.seq_bytes() + header + struct.pack(">H", len(data))
            if self.mode == "gcm":
                explicit = os.urandom(8)
                frag = explicit + self.aead().encrypt(self.nonce(explicit), data, aad)
            else:
                frag = self.aead().encrypt(self.nonce(), data, aad)
        else:
            mac = self.compute_mac(ctype, data)
            if special == "badmac":
                mac = bytes([mac[0] ^ 0x01]) + mac[1:]
            if self.mode == "stream":
                frag = self.rc4_enc.update(data + mac)
            else:
                frag = self.seal_cbc(data + mac, special)
        return header + struct.pack(">H", len(frag)) + frag

    def seal_cbc(self, plain, special):
        bs = self.block_size()
        pad = bs - (len(plain) + 1) % bs
        if pad == bs:
            pad = 0
        if self.minor == 0:
            # RFC 6101: arbitrary padding bytes; zeros as common peers write.
            padding = bytes(pad) + bytes([250 if special == "padtoolong" else pad])
        else:
            # Longer padding than needed, as RFC 5246 allows, up to 255.
            extra = bs * (self.seq % 3)
            if special == "badpad" and pad + extra == 0:
                extra = bs
            if pad + extra <= 255:
                pad += extra
            padding = bytes([pad]) * (pad + 1)
            if special == "badpad":
                padding = bytes([pad ^ 0x40]) + padding[1:]
            if special == "padtoolong":
                padding = padding[:-1] + bytes([250])
        body = plain + padding
        if self.minor >= 2:
            iv = os.urandom(bs)
            enc = Cipher(self.block_alg(), modes.CBC(iv)).encryptor()
            return iv + enc.update(body) + enc.finalize()
        enc = Cipher(self.block_alg(), modes.CBC(self.chain)).encryptor()
        out = enc.update(body) + enc.finalize()
        self.chain = out[-bs:]
        return out

    # ---- reading ----

    def open(self, ctype, major, minor, frag):
        """The plaintext and its content type; raises on any failure."""
        if self.minor == 4:
            if (ctype, major, minor) != (23, 3, 3):
                raise ValueError("TLS 1.3 record header %d %d.%d" % (ctype, major, minor))
            header = bytes([ctype, major, minor]) + struct.pack(">H", len(frag))
            inner = self.aead().decrypt(self.nonce(), frag, header).rstrip(b"\0")
            if not inner:
                raise ValueError("no inner content type")
            return inner[-1], inner[:-1]
        if (major, minor) != (3, self.minor):
            raise ValueError("record version %d.%d" % (major, minor))
        header = bytes([ctype, major, minor])
        if self.mode == "gcm":
            explicit = frag[:8]
            if explicit != self.seq_bytes():
                raise ValueError("explicit nonce is not the sequence number")
            aad = self.seq_bytes() + header + struct.pack(">H", len(frag) - 24)
            return ctype, self.aead().decrypt(self.nonce(explicit), frag[8:], aad)
        if self.mode == "chacha":
            aad = self.seq_bytes() + header + struct.pack(">H", len(frag) - 16)
            return ctype, self.aead().decrypt(self.nonce(), frag, aad)
        if self.mode == "stream":
            plain = self.rc4_dec.update(frag)
        else:
            bs = self.block_size()
            if len(frag) % bs:
                raise ValueError("CBC fragment not a multiple of the block")
            if self.minor >= 2:
                dec = Cipher(self.block_alg(), modes.CBC(frag[:bs])).decryptor()
                plain = dec.update(frag[bs:]) + dec.finalize()
            else:
                dec = Cipher(self.block_alg(), modes.CBC(self.chain)).decryptor()
                plain = dec.update(frag) + dec.finalize()
                self.chain = frag[-bs:]
            pad = plain[-1]
            if self.minor == 0:
                if pad >= bs:
                    raise ValueError("SSL 3.0 padding longer than a block")
            elif plain[-pad - 1:] != bytes([pad]) * (pad + 1):
                raise ValueError("bad padding")
            plain = plain[:-pad - 1]
        maclen = HASHES[self.mac]().digest_size
        data, mac = plain[:-maclen], plain[-maclen:]
        if not hmac.compare_digest(mac, self.compute_mac(ctype, data)):
            raise ValueError("bad MAC")
        return ctype, data


def check(t):
    d = Direction(t)
    stream = bytes.fromhex(t["stream"])
    pos = 0
    for i, (want_type, want_hex, _special) in enumerate(t["records"]):
        if len(stream) - pos < 5:
            return "record %d missing" % i
        ctype, major, minor, length = stream[pos], stream[pos + 1], stream[pos + 2], \
            struct.unpack(">H", stream[pos + 3:pos + 5])[0]
        frag = stream[pos + 5:pos + 5 + length]
        if len(frag) != length:
            return "record %d cut short" % i
        pos += 5 + length
        try:
            got_type, plain = d.open(ctype, major, minor, frag)
        except Exception as e:  # the reason goes into the test's failure message
            return "record %d: %s" % (i, str(e) or type(e).__name__)
        if got_type != want_type or plain != bytes.fromhex(want_hex):
            return "record %d: type %d, %d bytes differ from the expected %d, %d" % (
                i, got_type, len(plain), want_type, len(want_hex) // 2)
        d.seq += 1
    if pos != len(stream):
        return "%d bytes after the last record" % (len(stream) - pos)
    return None


def write(t):
    d = Direction(t)
    out = b""
    for ctype, data_hex, special in t["records"]:
        out += d.seal(ctype, bytes.fromhex(data_hex), special)
        d.seq += 1
    return out


def main():
    with open(sys.argv[1]) as f:
        tasks = json.load(f)
    lines = []
    for t in tasks:
        if t["op"] == "check":
            err = check(t)
            lines.append("ok %s" % t["name"] if err is None else "fail %s %s" % (t["name"], err))
        else:
            lines.append("rec %s %s" % (t["name"], write(t).hex()))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
