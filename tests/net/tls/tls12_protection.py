"""The TLS 1.2 PRF (RFC 5246 5) and AEAD record protection (RFC 5288, RFC 7905)
shared by the scripted TLS 1.2 peers in this folder, from python3-cryptography."""

import hashlib
import hmac

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

from tls_wire import handshake

ECDHE_CHACHA = 0xCCA8


def vec(b, n):
    return len(b).to_bytes(n, "big") + b


def p_hash(secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]


def prf(secret, label, seed, n):
    return p_hash(secret, label + seed, n)


def finished(master, label, transcript):
    """A Finished message of the transcript so far (SHA-256 suites)."""
    return handshake(20, prf(master, label, hashlib.sha256(transcript).digest(), 12))


class Keys:
    """AEAD protection of one direction (RFC 5288, RFC 7905)."""

    def __init__(self, suite, key, iv):
        self.chacha = suite == ECDHE_CHACHA
        self.aead = ChaCha20Poly1305(key) if self.chacha else AESGCM(key)
        self.iv = iv

    def nonce(self, seq):
        if self.chacha:
            padded = bytes(4) + seq.to_bytes(8, "big")
            return bytes(a ^ b for a, b in zip(self.iv, padded)), b""
        explicit = seq.to_bytes(8, "big")
        return self.iv + explicit, explicit

    def seal(self, seq, ctype, data):
        nonce, explicit = self.nonce(seq)
        aad = seq.to_bytes(8, "big") + bytes([ctype, 3, 3]) + len(data).to_bytes(2, "big")
        body = explicit + self.aead.encrypt(nonce, data, aad)
        return bytes([ctype, 3, 3]) + vec(body, 2)

    def open(self, seq, ctype, body):
        if self.chacha:
            nonce, _ = self.nonce(seq)
            text = body
        else:
            nonce, text = self.iv + body[:8], body[8:]
        aad = seq.to_bytes(8, "big") + bytes([ctype, 3, 3]) + (len(text) - 16).to_bytes(2, "big")
        return self.aead.decrypt(nonce, text, aad)


def key_block(suite, master, client_random, server_random):
    """The client's and the server's write keys (AES-128-GCM or ChaCha20-Poly1305)."""
    chacha = suite == ECDHE_CHACHA
    klen, ivlen = (32, 12) if chacha else (16, 4)
    block = prf(master, b"key expansion", server_random + client_random, 2 * klen + 2 * ivlen)
    ck, sk = block[:klen], block[klen:2 * klen]
    civ, siv = block[2 * klen:2 * klen + ivlen], block[2 * klen + ivlen:]
    return Keys(suite, ck, civ), Keys(suite, sk, siv)
