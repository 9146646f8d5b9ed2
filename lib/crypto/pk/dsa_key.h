#pragma once
// A DSA key and its forms: the OpenSSL DSA private-key sequence, PKCS #8
// PrivateKeyInfo, SubjectPublicKeyInfo, PEM and the XML key value.

#include <cstdint>

#include "crypto/bignum/mp_int.h"
#include "crypto/pk/zvKeyBase.h"

namespace zavora {

class Asn1;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;

// The domain parameters p, q, g, the public value y and, for a private key
// (type 1), the secret x; x is 0 in a public key (type 0). The numbers are
// public members read directly by the DSA verification and filled directly by
// the SSH blob readers; mp_int storage is wiped when freed.
//
// A new key reports type 1 before anything is loaded; clear() makes it public.
// Every loader opens a log context named after itself and starts by clearing
// the key (the OpenSSL-sequence loader clears only on failure). Keys with a
// 160-, 224- or 256-bit q load the same way; m_qLen stays 20 and serves only
// the 40-byte r || s form of SSH signatures.
//
// No lock: the key's owner serialises loading, clearing and copying.
class dsa_key : public _zvKeyBase {
public:
    dsa_key();
    ~dsa_key() override;
    dsa_key(const dsa_key&) = delete;
    dsa_key& operator=(const dsa_key&) = delete;

    // A new key (type 1, q length 20, numbers 0); null when memory runs out.
    static dsa_key* createNewObject();

    // Key type 0, q length 20, the five numbers zero, no attributes.
    void clear();
    // Copies the type, the q length, the numbers and the attributes; false
    // when memory runs out (the key is then cleared).
    bool copyFrom(const dsa_key& other);

    bool isPrivate() const { return m_keyType == 1; }
    // True when p, q, g and x can be those of a private key: p odd and above
    // 2, 1 < g < p, 0 < x < q. Otherwise logs "DSA key numbers out of range."
    // (such a key cannot sign, and its PKCS #8 form, which has y recomputed
    // from g, x and p, would not load back). The private loaders refuse keys
    // that fail it.
    bool checkPrivateNumbers(LogBase& log) const;
    // The bit count of p.
    int getBitLength() const { return p.bitCount(); }

    // ---- Loaders ----

    // <DSAKeyValue> (any namespace prefix): P, Q, G, Y, and X for a private
    // key; each element's content is wiped from the document as it is read.
    // Without X the key loads as public, with success.
    bool loadAnyXml(ClsXml& xml, LogBase& log);
    // SEQUENCE { version, p, q, g, y, x } of exactly six elements ("Invalid
    // ASN.1 for DSA key"); an element that is no readable INTEGER: "Failed to
    // parse DSA bignums", the key cleared.
    bool loadDsaPkcs1Asn(Asn1& node, LogBase& log);
    // SubjectPublicKeyInfo (public) or PKCS #8 PrivateKeyInfo (private), told
    // apart by the first element. The private value is the DER INTEGER that
    // the OCTET STRING holds (RFC 5958, as openssl writes it); content that is
    // not exactly one INTEGER is read as x's unsigned big-endian bytes, the
    // form older files of this library hold. y is then g^x mod p.
    bool loadDsaPkcs8Asn(Asn1& node, LogBase& log);

    // ---- Writers: DER outputs are emptied with wiping and marked secure ----

    // "<DSAKeyValue>" with P, Q, G, Y, X in base64, no white space, into the
    // emptied, secure output.
    bool toDsaPrivateKeyXml(StringBuffer& out, LogBase& log);
    // SEQUENCE { 0, p, q, g, y, x }. A public key: "Not a private key.".
    bool toDsaPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log);
    // PrivateKeyInfo with x as a DER INTEGER inside the OCTET STRING. A public
    // key: "Not a private key.".
    bool toDsaPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log);
    // SubjectPublicKeyInfo, for public and private keys alike.
    bool toDsaPkcs8PublicKeyDer(DataBuffer& out, LogBase& log);
    // "DSA PRIVATE KEY" (the OpenSSL sequence, pkcs1) or "PRIVATE KEY"
    // (PKCS #8) PEM appended; the output is marked secure.
    bool toDsaPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log);
    // "PUBLIC KEY" PEM appended.
    bool toDsaPublicKeyPem(StringBuffer& out, LogBase& log);

    // ---- Fields ----

    // 1 private, 0 public.
    int32_t m_keyType = 1;
    // Bytes of each half of a 40-byte r || s signature.
    int32_t m_qLen = 20;
    mp_int p;
    mp_int q;
    mp_int g;
    mp_int y;
    mp_int x;

private:
    // The (p, q, g) parameters of the algorithm identifier; false with
    // "Failed to parse DSS param bignums" (the key cleared).
    bool loadParams(Asn1* params, LogBase& log);
    // The private value of the PrivateKeyInfo's OCTET STRING, then y.
    bool loadPrivateValue(Asn1& octets, LogBase& log);
};

}  // namespace zavora
