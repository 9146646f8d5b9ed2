#include "crypto/pk/RsaBlinding.h"

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/bignum/Montgomery64.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// Attempts at a blinding value before giving up (each fails only when the random value shares
// a factor with n or is 0 or 1).
constexpr int kAttempts = 8;

bool sameKey(const rsa_key& key, const mp_int& n, const mp_int& e, const mp_int& p) {
    return key.n.compareSigned(n) == 0 && key.e.compareSigned(e) == 0 &&
           key.p.compareSigned(p) == 0;
}

// v = v^2 mod m (m is n or a secret prime: reduced without a division).
bool squareModulo(mp_int& v, const mp_int& m) {
    mp_int t;
    if (Montgomery64::multiplyModuloConstantTime(v, v, m, t) != mp_int::Ok) {
        return false;
    }
    t.exchange(v);
    return true;
}

// inv = a^-1 mod p for a prime p and 0 < a < p, as a^(p - 2) by the constant-time
// exponentiation (an extended Euclid's steps would depend on a and p). False when a is 0.
bool inverseModuloPrime(const mp_int& a, const mp_int& p, mp_int& inv) {
    mp_int two;
    mp_int e;
    if (two.setUint32(2) != mp_int::Ok || p.subtractSigned(two, e) != mp_int::Ok ||
        a.powerModuloConstantTime(e, p, inv) != mp_int::Ok) {
        return false;
    }
    return !inv.isZero();
}

bool copyAll(const mp_int& a, const mp_int& b, const mp_int& c, mp_int& ra, mp_int& rb,
             mp_int& rc) {
    return a.copyTo(ra) == mp_int::Ok && b.copyTo(rb) == mp_int::Ok && c.copyTo(rc) == mp_int::Ok;
}

}  // namespace

bool RsaBlinding::fresh(const rsa_key& key, mp_int& rE, mp_int& rInvP, mp_int& rInvQ,
                        LogBase& log) {
    mp_int r;
    mp_int rp;
    mp_int rq;
    const int nBytes = key.n.unsignedByteCount();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DataBuffer rb;
        rb.m_secure = true;
        if (!genRandomBytesLogged(static_cast<uint32_t>(nBytes), rb, log)) {
            return false;
        }
        const bool loaded = r.loadUnsignedBytes(rb.getData(), static_cast<int>(rb.getSize()));
        rb.secureClear();
        if (!loaded) {
            log.logError("Memory error");
            return false;
        }
        if (r.modulo(key.n, r) != mp_int::Ok ||
            Montgomery64::reduceConstantTime(r, key.p, rp) != mp_int::Ok ||
            Montgomery64::reduceConstantTime(r, key.q, rq) != mp_int::Ok) {
            break;
        }
        if (r.compareDigit(1) > 0 && inverseModuloPrime(rp, key.p, rInvP) &&
            inverseModuloPrime(rq, key.q, rInvQ)) {
            if (r.powerModulo(key.e, key.n, rE) != mp_int::Ok) {
                break;
            }
            return true;
        }
    }
    log.logError("Failed to make an RSA blinding value.");
    return false;
}

bool RsaBlinding::next(const rsa_key& key, mp_int& rE, mp_int& rInvP, mp_int& rInvQ,
                       LogBase& log) {
    {
        CritSecExitor guard(&m_lock);
        if (m_uses > 0 && m_uses < kUses && sameKey(key, m_n, m_e, m_p)) {
            // r -> r^2: (r^2)^e = (r^e)^2 and (r^2)^-1 = (r^-1)^2.
            if (squareModulo(m_rE, key.n) && squareModulo(m_rInvP, key.p) &&
                squareModulo(m_rInvQ, key.q) &&
                copyAll(m_rE, m_rInvP, m_rInvQ, rE, rInvP, rInvQ)) {
                ++m_uses;
                return true;
            }
            m_uses = 0;
        }
    }
    // A fresh r, drawn outside the lock.
    if (!fresh(key, rE, rInvP, rInvQ, log)) {
        return false;
    }
    CritSecExitor guard(&m_lock);
    if (copyAll(key.n, key.e, key.p, m_n, m_e, m_p) &&
        copyAll(rE, rInvP, rInvQ, m_rE, m_rInvP, m_rInvQ)) {
        m_uses = 1;
    } else {
        m_uses = 0;
    }
    return true;
}

void RsaBlinding::reset() {
    CritSecExitor guard(&m_lock);
    m_uses = 0;
    m_rE.setZero();
    m_rInvP.setZero();
    m_rInvQ.setZero();
}

}  // namespace zavora
