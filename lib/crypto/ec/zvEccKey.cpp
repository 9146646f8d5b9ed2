/*
 * Creates, empties and copies an EC key as a whole, with type, curve, point, scalar and key
 * attributes handled together.
 */
#include "crypto/ec/zvEccKey.h"

#include <new>

namespace zavora {

_zvEccKey::_zvEccKey() = default;

_zvEccKey::~_zvEccKey() = default;

_zvEccKey* _zvEccKey::createNewObject() {
    return new (std::nothrow) _zvEccKey();
}

void _zvEccKey::clearEccKey() {
    m_keyType = 0;
    m_curve.clear();
    m_point.clear();
    m_scalar.setZero();
    clearKeyAttributes();
}

bool _zvEccKey::copyFrom(const _zvEccKey& other) {
    if (&other == this) {
        return true;
    }
    m_keyType = other.m_keyType;
    const bool ok = other.m_scalar.copyTo(m_scalar) == mp_int::Ok &&
                    m_curve.copyFrom(other.m_curve) && m_point.copyFrom(other.m_point) &&
                    copyKeyAttributes(other);
    // The type is already overwritten and the chain may have stopped half way, so parts of two
    // keys could otherwise remain.
    if (!ok) {
        clearEccKey();
    }
    return ok;
}

}  // namespace zavora
