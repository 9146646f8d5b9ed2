#pragma once
// A point of an elliptic curve with mp_int coordinates.

#include <cstdint>

#include "crypto/bignum/mp_int.h"

namespace zavora {

// A curve point. Points held in keys and returned by the arithmetic are affine with z = 1;
// the point at infinity has z = 0. The format byte is the first byte of the encoding the
// point was loaded from (4 uncompressed, 6 or 7 hybrid), and 4 for a new, cleared or computed
// point. The coordinates' storage is wiped when freed.
class _zvEccPoint {
public:
    _zvEccPoint();
    virtual ~_zvEccPoint() = default;
    _zvEccPoint(const _zvEccPoint&) = delete;
    _zvEccPoint& operator=(const _zvEccPoint&) = delete;

    // Format 4 and zero coordinates.
    void clear();
    // Copies the format byte and x, y, z; false when memory runs out.
    bool copyFrom(const _zvEccPoint& other);

    uint8_t m_format = 4;
    mp_int x;
    mp_int y;
    mp_int z;
};

}  // namespace zavora
