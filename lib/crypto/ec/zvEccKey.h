#pragma once
// An elliptic-curve key, public or private, on one of the named curves of _zvEccCurve.

#include <cstdint>

#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccCurve.h"
#include "crypto/ec/zvEccPoint.h"
#include "crypto/pk/zvKeyBase.h"

namespace zavora {

class DataBuffer;
class LogBase;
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
    // read as strict DER first; only when it is not DER, is 48, 64, 96, 128 or 132 bytes long
    // and twice the curve's byte size is it taken as raw r || s. A hash longer than n is cut
    // to its leftmost bits (as many as n has). valid is cleared first and set only for a
    // valid signature. The result is true when the check ran to its comparison (valid or
    // not), false when it stopped at an error ("null inputs.", "Failed to unpack ASN.1
    // DSA/ECC signature.", the curve's numbers, or a named value "EccVerifyError": 1 for r or
    // s outside 1..n-1, 2..12 for a failing step). secp256k1 keys go to eccVerifyHashK.
    // Log context "eccVerifyHash".
    bool eccVerifyHash(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                       uint32_t hashLen, bool& valid, LogBase& log);
    // The secp256k1 check: the hash must be 32 bytes ("hash length must be 32"); r and s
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

    // 1 private key, 0 public key.
    int32_t m_keyType = 0;
    _zvEccCurve m_curve;
    _zvEccPoint m_point;
    // The private scalar d (zero for a public key).
    mp_int m_scalar;
};

// The (r, s) of an ECDSA or DSA signature: strict DER (see decodeDerSignature), or, when the
// bytes are not DER and rawSize is not 0, raw r || s of a signature of 48, 64, 96, 128 or 132
// bytes that is exactly twice rawSize long. On failure the DER reader's error is logged.
// The length is logged as "siglen" when verbose. Log context "unpackDsaSig".
bool unpackDsaSig(const uint8_t* sig, uint32_t sigLen, uint32_t rawSize, mp_int& r, mp_int& s,
                  LogBase& log);

}  // namespace zavora
