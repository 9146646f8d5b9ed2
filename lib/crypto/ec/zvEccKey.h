#pragma once
// An elliptic-curve key, public or private, on one of the named curves of _zvEccCurve.

#include <cstdint>

#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccCurve.h"
#include "crypto/ec/zvEccPoint.h"
#include "crypto/pk/zvKeyBase.h"

namespace zavora {

class Asn1;
class ClsJsonObject;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;
class _zvPrng;

// A key on a named curve: the curve's parameters, the public point (affine, z = 1) and, for a
// private key (type 1), the secret scalar d; a public key (type 0) has a zero scalar. The
// members are never shared; the scalar's storage is wiped when freed, and buffers that carry
// it encoded are marked secure.
//
// No lock: a key must not be used by two threads at once.
class _zvEccKey : public _zvKeyBase {
public:
    _zvEccKey();
    ~_zvEccKey() override;
    _zvEccKey(const _zvEccKey&) = delete;
    _zvEccKey& operator=(const _zvEccKey&) = delete;

    // A new empty key; null when memory runs out. The caller owns it.
    static _zvEccKey* createNewObject();

    // Empties the curve, zeroes the point (format 4) and the scalar, key type 0, and clears
    // the key attributes. Every loader and the key generation start with it.
    void clearEccKey();
    // Copies the key type, the scalar, the curve, the point and the key attributes; false when
    // memory runs out (the key is then cleared).
    bool copyFrom(const _zvEccKey& other);

    // The curve's byte size times 8 (528 for secp521r1); 0 when no curve is loaded.
    uint32_t getCurveBitLength() const { return m_curve.m_byteSize * 8; }
    bool isPrivate() const { return m_keyType == 1; }

    // ---- Operations ----

    // Checks an ECDSA signature over a hash with this key's public point. The signature is
    // read as strict DER first; only when it is not DER and twice as long as the curve's
    // order n in bytes is it taken as raw r || s. A hash longer than n is cut to its leftmost
    // bits (as many as n has), on every curve (SEC 1 4.1.4). valid is cleared first and set only for a
    // valid signature. The result is true when the check ran to its comparison (valid or
    // not), false when it stopped at an error ("null inputs.", "Failed to unpack ASN.1
    // DSA/ECC signature.", the curve's numbers, or a named value "EccVerifyError": 1 for r or
    // s outside 1..n-1, 2..12 for a failing step). secp256k1 keys go to eccVerifyHashK.
    // Log context "eccVerifyHash".
    bool eccVerifyHash(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                       uint32_t hashLen, bool& valid, LogBase& log);
    // The secp256k1 check: the hash's leftmost 32 bytes, or all of a shorter one; r and s
    // outside 1..n-1, or a public point off the curve, make an invalid signature (true, valid
    // clear). Coordinates not below p are reduced once. "sigValid" is logged. Log context
    // "eccVerifyHashK".
    // The check of every other curve, on any curve (eccVerifyHash sends secp256k1 keys to
    // eccVerifyHashK instead; tests compare the two paths through this entry).
    bool eccVerifyHashGeneric(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                              uint32_t hashLen, bool& valid, LogBase& log);
    bool eccVerifyHashK(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                        uint32_t hashLen, bool& valid, LogBase& log);
    // Sets the public point to d G, in constant time with respect to d. On the curves other
    // than secp256k1 a scalar not below n is first replaced by d mod n; on secp256k1 it is
    // kept as it is (a scalar longer than 32 bytes counts as zero). A scalar that is zero
    // modulo n: "point multiply failed.", false. Log context "genPubKey".
    bool genPubKey(LogBase& log);
    // A new private key on the named curve: the curve's byte size of random bytes from rng,
    // masked to the bit length of n, drawn again until 1 <= d < n; then genPubKey. Failures:
    // "Failed to load curve by name.", "Failed to generate random private key.". The key is
    // cleared first and must not be used after a failure. Log context "generateNewKey_ecc".
    bool generateNewKey_ecc(const char* curveName, _zvPrng& rng, LogBase& log);
    // ECDH: the X coordinate of d Q_peer, big-endian, left-padded with zeros to the curve's
    // byte size, into the emptied output (marked secure). This key must be private ("Must be
    // a private key.") and both keys on the same curve ("ECC curves are different", with
    // "privKeyCurve" and "pubKeyCurve"). The peer point must be finite, its coordinates below
    // p and on the curve, and the result must not be the point at infinity; otherwise
    // "Invalid ECC public key point.". Constant time with respect to d. Log context
    // "sharedSecret".
    bool sharedSecret(const _zvEccKey& peer, DataBuffer& out, LogBase& log);

    // ---- ASN.1 forms (zvEccKey_Asn.cpp) ----
    // Each opens a log context named after itself. DER writers empty their output first (with
    // wiping) and mark it secure.

    // The encoded public point (04, X, Y of the curve's byte size) appended to out.
    bool exportPublicPoint(DataBuffer& out, LogBase& log) const;
    // A SubjectPublicKeyInfo, a SEC 1 ECPrivateKey or a PKCS #8 PrivateKeyInfo whose
    // algorithm is id-ecPublicKey, told apart by their first elements. The key is cleared
    // first; on failure it is cleared or partly filled (curve without point) and the caller
    // discards it. Errors: "Invalid ASN.1 for ECC key.", "Failed to parse AlgorithmIdentifier",
    // "Not an ECC key.", "Expected an ASN.1 bitstring.", "The ECC curve OID is unknown.",
    // "Failed to decode ECC key ASN.1", and those of the readers below.
    bool loadAnyEccAsn(Asn1& root, LogBase& log);
    // DER bytes decoded and handed to loadAnyEccAsn ("Failed to decode ECC key ASN.1" when
    // they do not decode). When loadAnyEccAsn fails, a verbose log also gets the ASN.1 as
    // XML (only a verbose log: it may hold a private key).
    // Log context "loadEccDer".
    bool loadEccDer(const DataBuffer& der, LogBase& log);
    // ECPrivateKey { version 1, privateKey OCTET STRING, [0] parameters, [1] publicKey }: the
    // elements after the second may come in any order and number; the first curve (a named
    // curve OID, or explicit parameters that parseAldId accepts) and the first BIT STRING
    // count. Without a curve, curveOid (from a PKCS #8 wrapper; may be null or empty) is
    // used; without a point, the point is computed from d. The point read is not compared
    // with d G. On failure the key is cleared and "Invalid ASN.1 for ECC private key." is
    // logged.
    bool loadEccPrivateDer(Asn1& seq, const char* curveOid, LogBase& log);
    // Reads an AlgorithmIdentifier { algorithm OID, parameters }: the algorithm OID's dotted
    // text into algOid, and into curveOid the named-curve OID of the parameters, or, for
    // explicit ECParameters, the OID of the curve they equal (see matchExplicitCurve). Both
    // outputs are emptied first.
    static bool parseAldId(Asn1& alg, StringBuffer& algOid, StringBuffer& curveOid,
                           LogBase& log);
    // Explicit ECParameters (SEC 1 specifiedCurve) accepted only when they equal
    // secp256r1, secp384r1, secp521r1 or secp256k1 whole: version 1, the prime-field OID, p,
    // a, b (numbers: leading zeros do not matter), the uncompressed base point, n and a
    // cofactor of 1, and nothing after the cofactor; the seed is not looked at. The curve's
    // OID into curveOid (emptied first); otherwise "Unsupported explicit ECC curve
    // parameters." and false.
    static bool matchExplicitCurve(Asn1& params, StringBuffer& curveOid, LogBase& log);
    // SEC 1: SEQUENCE { 1, OCTET STRING d (no leading zero bytes), [0] curve OID }. A zero d
    // fails with "k is empty".
    bool toEccPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log);
    // PKCS #8: SEQUENCE { 0, { id-ecPublicKey, curve OID }, OCTET STRING of the SEC 1 DER }
    // and the key attributes when the key has some. A public key: "Not a private key.".
    bool toEccPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log);
    // SubjectPublicKeyInfo with explicit parameters, for secp256r1, secp384r1, secp521r1 and
    // secp256k1 only (a and b written without leading zero bytes, the SEC 2 seed for the
    // three r1 curves); other curves: "No explicit form for this curve.".
    bool toPublicKeyDer(DataBuffer& out, LogBase& log);
    // Whether toPublicKeyDer can write this key's curve.
    bool hasExplicitForm() const;
    // SubjectPublicKeyInfo with the named-curve OID.
    bool toPublicKeyDer_shortFmt(DataBuffer& out, LogBase& log);
    // "EC PRIVATE KEY" PEM of the SEC 1 DER (sec1) or "PRIVATE KEY" PEM of the PKCS #8 DER,
    // appended; the output is marked secure.
    bool toEccPrivateKeyPem(bool sec1, StringBuffer& out, LogBase& log);
    // "PUBLIC KEY" PEM of the named-curve (namedCurve) or explicit SubjectPublicKeyInfo,
    // appended.
    bool toEccPublicKeyPem(bool namedCurve, StringBuffer& out, LogBase& log);

    // ---- Raw, JWK, XML and SSH forms (zvEccKey_Forms.cpp) ----
    // Each loader clears the key first; on failure the key is cleared or partly filled and the
    // caller discards it.

    // An encoded point starting with 04 whose length names the curve: 65 bytes secp256r1 (also
    // for a secp256k1 point), 97 secp384r1, 133 secp521r1. An empty input fails silently;
    // "Not a raw ECC public key.", "Invalid ECC public key size.", "Failed to load ECC
    // point.".
    bool _loadEccPublicRaw(const DataBuffer& raw, LogBase& log);
    // A private scalar whose length names the curve: 32 bytes secp256r1 (secp256k1 with
    // preferSecp256k1), 48 secp384r1, 66 secp521r1; the public point is computed. "Failed to
    // parse K", "Invalid ECC key size.", "Failed to generate EC public key from private.".
    bool loadEccPrivateRaw(const DataBuffer& raw, bool preferSecp256k1, LogBase& log);
    // JWK members "crv" (any name of the curve table), "x", "y" and the optional "d"
    // (base64url). The point is not checked against the curve, nor against d G. Errors: "JWK
    // crv member in ECC key is missing", "Invalid ECC curve name" (with "crv"); a member that
    // does not decode fails without a message.
    bool loadAnyJwk(ClsJsonObject& json, LogBase& log);
    // The element of an XML key value: with a "*:PublicKey" child, the named-curve form (the
    // point in base64 and the curve in the "URI" attribute, "urn:oid:" and the OID, of the
    // "*:NamedCurve" child); otherwise the element's text is the base64 of a DER key
    // (loadEccDer). Text that is not base64 is wiped and fails without a message.
    bool loadAnyXml(ClsXml& xml, LogBase& log);
    // <ECCKeyValue curve="name">base64 of the SEC 1 DER</ECCKeyValue> into the emptied, secure
    // output; emptied again on failure.
    bool toEccPrivateKeyXml(StringBuffer& out, LogBase& log);
    // A public key from a curve name (table name, SSH name or OID) and an encoded point.
    bool loadSshPubKey(const char* curveName, const DataBuffer& point, LogBase& log);
    // A private key from the pieces an SSH or PuTTY key parser found: the curve name, the
    // encoded public point and the private blob (marked secure here). The blob is either the
    // scalar alone as one SSH string (mpint) no longer than the curve's byte size plus one
    // (PuTTY), or the OpenSSH layout of four SSH strings: key type, curve name, point (read
    // and not used) and scalar, at least 57 bytes. The names inside the blob do not choose
    // the curve, and the point is not compared with d G. Errors: "Unrecognized private key
    // blob format." (with "dbPrivBlob"), "no long curve name", "no alt curve name", "no
    // embedded ecc point", "no private key within ecdsa private key blob", "Failed to parse
    // private key bytes", "Failed to load ECC point".
    bool loadPrivateFromPuttySsh(const char* curveName, const DataBuffer& point,
                                 DataBuffer& privBlob, LogBase& log);

    // 1 private key, 0 public key.
    int32_t m_keyType = 0;
    _zvEccCurve m_curve;
    _zvEccPoint m_point;
    // The private scalar d (zero for a public key).
    mp_int m_scalar;
};

// The (r, s) of an ECDSA or DSA signature: strict DER (see decodeDerSignature), or, when the
// bytes are not DER and rawSize is not 0, raw r || s of a signature exactly twice rawSize
// long (the length of the curve's order, or of DSA's q). On failure the DER reader's error is logged.
// The length is logged as "siglen" when verbose. Log context "unpackDsaSig".
bool unpackDsaSig(const uint8_t* sig, uint32_t sigLen, uint32_t rawSize, mp_int& r, mp_int& s,
                  LogBase& log);

}  // namespace zavora
