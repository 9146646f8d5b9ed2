#pragma once
// The key container: one key of one kind (RSA, DSA, elliptic curve or
// Ed25519) handed around by the certificate, PEM, TLS and SSH code.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/SafeBagAttributes.h"

namespace zavora {

class Asn1;
class DataBuffer;
class LogBase;
class StringBuffer;
class XString;
class _zvEccKey;
class _zvEd25519;
class dsa_key;
class rsa_key;

// Kinds of key: 1 RSA, 2 DSA, 3 elliptic curve, 5 Ed25519. No other value
// names a kind.
using KeyKindId = int32_t;
constexpr KeyKindId kKindRsa = 1;
constexpr KeyKindId kKindDsa = 2;
constexpr KeyKindId kKindEcc = 3;
constexpr KeyKindId kKindEd25519 = 5;

// Holds at most one key, which it owns; all pointers null means no key. A key
// is private when its class says so (type 1 for RSA, DSA and EC keys, a
// non-empty seed for Ed25519). No lock: a container is used by one thread at a
// time, under the lock of the object that owns it.
class _zvPublicKey : public NonRefCountedObj {
public:
    _zvPublicKey() = default;
    ~_zvPublicKey() override;
    _zvPublicKey(const _zvPublicKey&) = delete;
    _zvPublicKey& operator=(const _zvPublicKey&) = delete;

    // A new empty container; null when memory runs out.
    static _zvPublicKey* createNewObject();

    // Deletes the held key.
    void clear();
    // Clears, then holds a new empty key of the kind; false for any other
    // value (the container is then empty) or when memory runs out.
    bool initNewKey(KeyKindId kind);
    // Clears, then holds a deep copy of the other's key (true when the other
    // holds none); false when memory runs out (the container is then empty).
    bool copyFrom(const _zvPublicKey& other);

    bool isRsa() const { return m_rsa != nullptr; }
    bool isDsa() const { return m_dsa != nullptr; }
    bool isEcc() const { return m_ecc != nullptr; }
    bool isEmpty() const;
    _zvEd25519* getEd25519Key() const { return m_ed25519; }
    bool isPrivateKey() const;
    // RSA modulus bits, bits of the DSA p, the curve's bits; 0 for Ed25519
    // or no key.
    int getBitLength() const;

    // Hands the "Key Attributes" text that preceded a PEM block to the held
    // RSA, DSA or EC key; true when the text is null or no such key is held.
    bool setKeyAttributes(const char* text, LogBase& log);
    // The held RSA, DSA or EC key's attributes as text, appended; true when
    // none is held.
    bool getKeyAttributesText(StringBuffer& out, LogBase& log);

    // Reads a PKCS #1 v1.5 signature block's DigestInfo and puts its digest
    // into the emptied output. The block must be exactly one DER DigestInfo:
    // SEQUENCE { SEQUENCE { hash OID, NULL or nothing }, OCTET STRING } of
    // SHA-1, SHA-256, SHA-384, SHA-512, MD5 or MD2, with a digest of that
    // hash's length. Errors: "Failed to decode digest ASN.1.", "ASN.1 has
    // additional data.", "The DigestInfo is not well formed.". Log context
    // "unpackCertVerifyAsn".
    static bool unpackCertVerifyAsn(const DataBuffer& block, DataBuffer& digest, LogBase& log);

    // Checks a TLS 1.3 CertificateVerify signature over the signed content
    // (64 spaces, the context string, a zero byte, the transcript hash) with
    // the held public key; the content is hashed with hashId. RSA keys take
    // RSASSA-PSS only (padding 3), with MGF1 under hashId and a salt as long
    // as the hash (RFC 8446 4.2.3); padding 1 fails with "PKCS#1 v1.5
    // signatures are not allowed in TLS 1.3 CertificateVerify." (RFC 8446
    // section 4.4.3). EC keys take a DER signature. Other keys: "Need to
    // support non-RSA/ECC keys...". The result says the check ran; `verified`
    // starts false and is set for a good signature. Log context
    // "verifyTls13Signature".
    bool verifyTls13Signature(int32_t padding, HashAlgorithmId hashId, const DataBuffer& content,
                              const DataBuffer& signature, bool& verified, LogBase& log);

    // ---- Loading and format detection (zvPublicKey_Load.cpp) ----
    // Each loader opens a log context named after itself and starts by
    // clearing the container, so a failed load leaves it empty.

    // Any textual key form, by the first test that matches: "BEGIN" (any
    // case) and "----": loadPem; "\"kty\"": loadAnyJwk; "KeyValue" or
    // "PublicKey" (any case): loadAnyXml; a one-line OpenSSH public key
    // ("ssh-rsa", "ssh-dss", "ssh-ed25519", "ecdsa-sha2-"):
    // loadOpenSshPublicKey; otherwise base64 of DER (its length logged as
    // "szDer"), where 65, 97 or 133 bytes starting 04 that are no DER key are
    // a raw EC point. Trial decodes log to a discarding log.
    bool loadAnyString(bool wantPrivate, XString& text, LogBase& log);
    // Decodes the DER and loads it with loadAnyAsn; on failure the DER is
    // logged as XML.
    bool loadAnyDer(const DataBuffer& der, LogBase& log);
    // SubjectPublicKeyInfo and PKCS #8 PrivateKeyInfo by their algorithm OID
    // (RSA, RSASSA-PSS, sha256WithRSAEncryption, EC, DSA); otherwise by shape:
    // six INTEGERs the OpenSSL DSA sequence, two or at least nine PKCS #1
    // RSA, a first INTEGER of 1 SEC 1 EC. Errors: "Invalid ASN.1 for
    // public/private key", "Unrecognized PKCS8 OID." (with "oid").
    bool loadAnyAsn(Asn1& root, LogBase& log);
    // 32 bytes: a raw EC private scalar (secp256k1 for the password "bitcoin"
    // or "secp256k1", any case). Otherwise DER: an EncryptedPrivateKeyInfo is
    // decrypted with the password ("failPoint" logged on failure), anything
    // else goes to loadAnyAsn; bytes 48 or 66 long that are no DER, or whose
    // DER is no key, are a raw EC scalar.
    bool loadAnyDerPw(const DataBuffer& bytes, XString& password, LogBase& log);
    // A 48- or 66-byte raw EC private scalar (P-384, P-521) as the key.
    bool loadRawEccScalar(const DataBuffer& bytes, LogBase& log);
    // A JSON Web Key: "kty" "RSA" or "EC" ("kty member is missing.", "Failed
    // to load JSON."); any other kty fails and leaves no key.
    bool loadAnyJwk(const StringBuffer& jsonText, LogBase& log);
    // An XML key value by its root tag (any namespace prefix): RSAKeyValue,
    // RSAPublicKey, DSAKeyValue, DSAPublicKey, ECKeyValue, ECCKeyValue,
    // ECCPublicKey; otherwise "Unrecognized key XML." with "xml".
    bool loadAnyXml(const StringBuffer& xmlText, LogBase& log);
    // RFC 4716 and one-line OpenSSH public keys, else loadPem2 with an empty
    // password.
    bool loadPem(bool wantPrivate, XString& text, LogBase& log);
    // PEM text through the PEM container: its first usable private key
    // (wantPrivate) or public key. "Failed to find a valid private key." /
    // "Failed to find a valid public key.".
    bool loadPem2(bool wantPrivate, XString& password, XString& text, LogBase& log);
    // One decoded PEM block, as the PEM container hands it over: a label
    // containing "PRIVATE KEY" goes to loadOpenSshKeyV1 when the bytes begin
    // with "openssh-key-v1", else to loadAnyDerPw with the password; "PUBLIC
    // KEY" (also "RSA PUBLIC KEY") to loadAnyDer; other labels: false.
    bool loadPemBlock(const char* label, const DataBuffer& body, XString& password, LogBase& log);

    // ---- Export (zvPublicKey_Export.cpp) ----
    // Ed25519 keys are not exported. Kind errors: "No public key.", "No
    // private key.", "Not a private key." and, on a verbose log only, "This is
    // a public key, not a private key.".

    // Private PEM for a private key, public PEM otherwise. Private: RSA "RSA
    // PRIVATE KEY" / DSA "DSA PRIVATE KEY" / EC "EC PRIVATE KEY" with pkcs1,
    // else "PRIVATE KEY" (PKCS #8). Public: RSA "RSA PUBLIC KEY" with pkcs1,
    // else "PUBLIC KEY"; EC with the named curve with pkcs1, explicit
    // parameters without where the curve has that form (named otherwise).
    // Appended to out.
    bool toPem(bool pkcs1, StringBuffer& out, LogBase& log);
    // The private forms of toPem without the private-key test.
    bool toPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log);
    // Private DER (PKCS #1 RSA, OpenSSL DSA sequence, SEC 1 EC with pkcs1;
    // PKCS #8 without) into the emptied, secure output.
    bool toPrivKeyDer(bool pkcs1, DataBuffer& out, LogBase& log);
    // Public DER into the emptied output: RSA RSAPublicKey with pkcs1, else
    // SubjectPublicKeyInfo; DSA always SubjectPublicKeyInfo; EC named curve
    // with pkcs1, explicit parameters without.
    bool toPubKeyDer(bool pkcs1, DataBuffer& out, LogBase& log);
    // "RSAKeyValue", "DSAKeyValue" or "ECCKeyValue" XML into the emptied,
    // secure output.
    bool toPrivKeyXml(StringBuffer& out, LogBase& log);
    // Encrypted private-key PEM appended to out. With traditional on an RSA
    // or DSA key: the "Proc-Type: 4,ENCRYPTED" and "DEK-Info: DES-EDE3-CBC,"
    // form (a random 8-byte IV, the key of setOpenSshPassword, 3DES-CBC).
    // Otherwise the PKCS #8 DER in a PBES2 "ENCRYPTED PRIVATE KEY" block with
    // the cipher, key bits and IV length given.
    bool toPrivateKeyEncryptedPem(bool traditional, XString& password, CipherAlgorithmId cipherAlg,
                                  int32_t keyBits, int32_t ivLen, StringBuffer& out, LogBase& log);
    // The traditional encrypted PEM's key: D1 = MD5(password in the ANSI
    // code page, first 8 IV bytes), D2 = MD5(D1, password, the same 8 bytes);
    // outKey (emptied, secure) gets D1 D2. An IV under 8 bytes: "No IV found
    // in DEK-Info header.".
    static bool setOpenSshPassword(XString& password, DataBuffer& outKey, const DataBuffer& iv,
                                   LogBase& log);

    // ---- SSH key files (zvPublicKey_Ssh.cpp) ----
    // Each opens a log context named after itself.

    // An "openssh-key-v1" private-key file's decoded bytes: the first of its
    // keys, deciphered with the password's UTF-8 bytes through bcrypt_pbkdf
    // when the file names a cipher. Ciphers: aes128/192/256-cbc and -ctr,
    // aes128/256-gcm@openssh.com and chacha20-poly1305@openssh.com (whose
    // 16-byte tag after the private section is checked), 3des-cbc; any other
    // name is logged and tried as AES-256-CTR. A wrong password shows as
    // "checkint's are not equal." (or the tag failure, "Failed to decrypt
    // private keys."). On failure the container may hold its earlier key or a
    // partly built one.
    bool loadOpenSshKeyV1(const DataBuffer& keyBytes, XString& password, LogBase& log);
    // A one-line OpenSSH public key ("type base64-blob comment"), or the name
    // of a file holding one (a text under 200 bytes without "ssh-" or
    // "ecdsa-sha2-"), or an RFC 4716
    // file (text with "BEGIN SSH"). The comment output is emptied and gets
    // the line's third field. The container is cleared before the blob is
    // read.
    bool loadOpenSshPublicKey(XString& text, XString& comment, LogBase& log);
    // An RFC 4716 public-key file ("---- BEGIN SSH2 PUBLIC KEY ----", header
    // lines, base64 body, "---- END ..."), or the name of such a file (a text
    // shorter than 100 bytes without "BEGIN"). Header lines, continued by a
    // trailing backslash, are skipped. The comment output is emptied.
    bool loadRfc4716PublicKey(XString& text, XString& comment, LogBase& log);

    // The held key (at most one is non-null).
    rsa_key* m_rsa = nullptr;
    dsa_key* m_dsa = nullptr;
    _zvEccKey* m_ecc = nullptr;
    _zvEd25519* m_ed25519 = nullptr;
};

// A private key taken out of a container, with its PKCS #12 bag attributes:
// the form in which the PEM and PKCS #12 code keeps it. Owns both.
class UnshroudedKey2 : public NonRefCountedObj {
public:
    UnshroudedKey2() = default;
    ~UnshroudedKey2() override = default;
    UnshroudedKey2(const UnshroudedKey2&) = delete;
    UnshroudedKey2& operator=(const UnshroudedKey2&) = delete;

    // A new object holding an empty container and empty attributes; null
    // when memory runs out.
    static UnshroudedKey2* createNewObject();

    _zvPublicKey m_key;
    SafeBagAttributes m_attributes;
};

// ECDSA over a hash with the key's public point, for signatures that come in
// DER only (certificates, TLS): the signature is read by the strict DER reader
// (decodeDerSignature) before the key's own check, which also takes raw r || s.
// True when the check ran, `valid` telling whether it matched.
bool ecdsaVerifyDerOnly(_zvEccKey& key, const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                        uint32_t hashLen, bool& valid, LogBase& log);

}  // namespace zavora
