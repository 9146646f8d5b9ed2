#pragma once
// An RSA key and its forms: PKCS #1 and PKCS #8 DER, SubjectPublicKeyInfo,
// PEM, the XML key value and JWK.

#include <cstdint>

#include "crypto/bignum/mp_int.h"
#include "crypto/pk/RsaPrivateCache.h"
#include "crypto/pk/zvKeyBase.h"

namespace zavora {

class Asn1;
class ClsJsonObject;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;

// A public key (type 0: e and n) or a private key (type 1: all eight
// numbers). The numbers are public members read directly by the RSA
// operations; mp_int storage is wiped when freed.
//
// Every loader starts by clearing the key. A private key is loaded only when
// its numbers belong together: p and q above 1 with p*q = n; otherwise the
// loader fails with "RSA private key is inconsistent." and leaves the key
// cleared (a multi-prime key, whose first two primes do not make n, fails
// this way). A private number that is missing is no failure: the key loads
// as public. Each loader and writer opens a log context named after itself.
//
// No lock: the key's owner serialises loading, clearing and copying. Private
// operations may share the key between threads (their set-up and blinding values have their
// own lock).
class rsa_key : public _zvKeyBase {
public:
    rsa_key();
    ~rsa_key() override;
    rsa_key(const rsa_key&) = delete;
    rsa_key& operator=(const rsa_key&) = delete;

    // A new empty key; null when memory runs out.
    static rsa_key* createNewObject();

    // Bit length and key type 0, the numbers zero, no attributes.
    void clearRsaKey();
    // False when memory runs out (the key is then cleared).
    bool copyFrom(const rsa_key& other);

    // The forced bit length when not 0, else the bit count of n.
    uint32_t getModulusBitLen() const;
    void setModulusBitLen(uint32_t bits) { m_modulusBitLen = bits; }
    bool isPrivate() const { return m_keyType == 1; }

    // ---- Loaders ----

    // PKCS #1 (RSAPrivateKey or RSAPublicKey), PKCS #8 PrivateKeyInfo or
    // SubjectPublicKeyInfo DER, told apart by their structure.
    bool loadRsaDer(const DataBuffer& der, LogBase& log);
    // RSAPublicKey { n, e } (two parts) or RSAPrivateKey { version, n, e, d,
    // p, q, dp, dq, qinv } (parts after the ninth are not read).
    bool loadRsaPkcs1Asn(Asn1& node, LogBase& log);
    // PrivateKeyInfo (with its attributes) or SubjectPublicKeyInfo whose
    // algorithm is rsaEncryption, RSASSA-PSS or sha256WithRSAEncryption.
    bool loadRsaPkcs8Asn(Asn1& node, LogBase& log);
    // <RSAKeyValue> of XML signatures: Modulus and Exponent, and P, Q, DP,
    // DQ, InverseQ, D for a private key (their contents are wiped from the
    // document as they are read).
    bool loadAnyXml(ClsXml& xml, LogBase& log);
    // JWK members n and e, and p, q, dp, dq, qi, d for a private key.
    bool loadAnyJwk(ClsJsonObject& json, LogBase& log);

    // ---- Writers: the output is emptied with wiping and marked secure ----

    bool toRsaPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log);
    bool toRsaPkcs1PublicKeyDer(DataBuffer& out, LogBase& log);
    // With the attributes after the key, when the key has some.
    bool toRsaPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log);
    bool toRsaSpkiPublicKeyDer(DataBuffer& out, LogBase& log);
    // "RSA PRIVATE KEY" (PKCS #1) or "PRIVATE KEY" (PKCS #8) PEM appended;
    // the output is marked secure.
    bool toRsaPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log);
    // "RSA PUBLIC KEY" (PKCS #1) or "PUBLIC KEY" (SubjectPublicKeyInfo) PEM
    // appended.
    bool toRsaPublicKeyPem(bool pkcs1, StringBuffer& out, LogBase& log);
    // The <RSAKeyValue> text (CR LF and tab layout) into the cleared, secure
    // output: n and d padded to the modulus size in bytes, the CRT numbers to
    // half of it, e as it is. Empty output and false on failure.
    bool toRsaPrivateKeyXml(StringBuffer& out, LogBase& log);

    // ---- Fields ----

    // 0: the bit count of n is the size; otherwise the size reported.
    uint32_t m_modulusBitLen = 0;
    // 1 private, 0 public.
    int32_t m_keyType = 0;
    mp_int e;
    mp_int n;
    mp_int d;
    mp_int p;
    mp_int q;
    mp_int dp;
    mp_int dq;
    mp_int qinv;
    // What private operations keep between calls: the Montgomery set-up of n, p
    // and q and the blinding values (see RsaPrivateCache); cleared with the key.
    mutable RsaPrivateCache m_private;

private:
    // PKCS #1 private DER of the key into the cleared, secure output.
    bool writePkcs1Private(DataBuffer& out, LogBase& log);
    bool writePkcs1Public(DataBuffer& out, LogBase& log);
    // The private numbers have just been read: type 1 when p*q = n (p, q > 1),
    // else "RSA private key is inconsistent.", the key cleared, false.
    bool acceptPrivateNumbers(LogBase& log);
    // Some private number is missing: the key stays public, without the
    // private numbers that were read.
    void dropPrivateNumbers();
};

}  // namespace zavora
