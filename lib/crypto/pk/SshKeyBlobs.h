#pragma once
// SSH key blobs and PuTTY private-key files: the readers that turn the key
// blobs of the SSH key files into a key of the right kind in a container.

namespace zavora {

class DataBuffer;
class LogBase;
class XString;
class _zvPublicKey;

// Reads a PuTTY private-key file of version 2 ("PuTTY-User-Key-File-2"):
// the header lines, the public and private blobs in base64, the private blob
// deciphered with AES-256-CBC when the file is encrypted, and the HMAC-SHA-1
// of the Private-MAC line checked (in constant time) before the key is built
// into the container. The password is taken as bytes of the ANSI code page.
// The comment output is emptied first and receives the file's comment. On a
// MAC mismatch the container is cleared; after other failures it may hold a
// partly built key. Log context "fromPuttyPrivateKey".
bool fromPuttyPrivateKey(XString& fileText, XString& password, _zvPublicKey& key, XString& comment,
                         LogBase& log);

// Builds the key of an SSH public-key blob (key type string, then the
// fields of its kind: "rsa" e, n; "ecdsa-" curve name, point; "ssh-ed25519"
// 32-byte key; anything else DSA p, q, g, y). Unless publicOnly, the private
// fields come from privBlob in PuTTY's layout (RSA d, p, q, iqmp; EC the
// scalar; Ed25519 the 32-byte seed; DSA x). The container is re-initialised
// for the kind found. Log context "publicKeyBlobsToKey".
bool publicKeyBlobsToKey(const DataBuffer& pubBlob, DataBuffer& privBlob, bool publicOnly,
                         _zvPublicKey& key, LogBase& log);

// Builds a private key from one key of an openssh-key-v1 private section:
// key type string and the fields of OpenSSH's layout (RSA n, e, d, iqmp, p,
// q; EC curve name, point, scalar; Ed25519 public key, private key of 32 or
// 64 bytes; DSA p, q, g, y, x). Bytes after the key are not read. Log
// context "privKeyBlobToKey".
bool privKeyBlobToKey(DataBuffer& blob, _zvPublicKey& key, LogBase& log);

}  // namespace zavora
