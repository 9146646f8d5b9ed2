#!/usr/bin/python3
# Checks a client CertificateVerify signature with python3-cryptography.
#   cert_verify_check.py KEY.pem MODE TRANSCRIPT_HEX SIGNATURE_HEX [MASTER_HEX]
# MODE: sha256 or sha1 (TLS 1.2 DigestInfo), tls10 (MD5 then SHA-1 of the
# transcript, no DigestInfo), ssl3 (the SSL 3.0 MD5 and SHA-1 MAC forms).
# Prints OK when the signature is good; exits 1 otherwise.
import hashlib
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

key_path, mode, transcript_hex, sig_hex = sys.argv[1:5]
master = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else b""
with open(key_path, "rb") as f:
    pub = serialization.load_pem_private_key(f.read(), None).public_key()
transcript = bytes.fromhex(transcript_hex)
sig = bytes.fromhex(sig_hex)
if len(sig) != pub.key_size // 8:
    print("signature length", len(sig))
    sys.exit(1)


def ssl3(name, pad_len):
    inner = hashlib.new(name, transcript + master + b"\x36" * pad_len).digest()
    return hashlib.new(name, master + b"\x5c" * pad_len + inner).digest()


try:
    if mode in ("sha256", "sha1"):
        algo = hashes.SHA256() if mode == "sha256" else hashes.SHA1()
        pub.verify(sig, transcript, padding.PKCS1v15(), algo)
    else:
        got = pub.recover_data_from_signature(sig, padding.PKCS1v15(), None)
        if mode == "tls10":
            want = hashlib.md5(transcript).digest() + hashlib.sha1(transcript).digest()
        else:
            want = ssl3("md5", 48) + ssl3("sha1", 40)
        if got != want:
            print("mismatch", got.hex(), want.hex())
            sys.exit(1)
except Exception as e:  # noqa: BLE001
    print("bad signature", repr(e))
    sys.exit(1)
print("OK")
