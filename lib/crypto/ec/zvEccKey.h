#pragma once
// An elliptic-curve key, public or private, on one of the named curves of _zvEccCurve.

#include <cstdint>

#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccCurve.h"
#include "crypto/ec/zvEccPoint.h"
#include "crypto/pk/zvKeyBase.h"

namespace zavora {

class LogBase;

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

    // 1 private key, 0 public key.
    int32_t m_keyType = 0;
    _zvEccCurve m_curve;
    _zvEccPoint m_point;
    // The private scalar d (zero for a public key).
    mp_int m_scalar;
};

}  // namespace zavora
