/*
 * Resets and copies curve points; a copy stops at the first coordinate that fails, leaving the
 * format and any earlier coordinates already replaced.
 */
#include "crypto/ec/zvEccPoint.h"

namespace zavora {

_zvEccPoint::_zvEccPoint() = default;

void _zvEccPoint::clear() {
    m_format = 4;
    x.setZero();
    y.setZero();
    z.setZero();
}

bool _zvEccPoint::copyFrom(const _zvEccPoint& other) {
    if (&other == this) {
        return true;
    }
    m_format = other.m_format;
    return other.x.copyTo(x) == mp_int::Ok && other.y.copyTo(y) == mp_int::Ok &&
           other.z.copyTo(z) == mp_int::Ok;
}

}  // namespace zavora
