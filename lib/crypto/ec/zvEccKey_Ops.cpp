// ECDSA verification, the public point of a private scalar, key generation and ECDH.

#include <algorithm>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/DerSignature.h"
#include "crypto/random/zvPrng.h"

namespace zavora {

namespace {

// Fixed-width bytes of a scalar or coordinate, wiped when they go.
struct SecretBytes {
    uint8_t b[EcParams::MaxBytes] = {};
    ~SecretBytes() { os::secureZero(b, sizeof b); }
};

// Logs a failed step of the generic check and gives false.
bool verifyError(int step, LogBase& log) {
    log.logDataLong("EccVerifyError", step);
    return false;
}

// The field that carries the key's arithmetic.
EcFieldKind fieldOf(const _zvEccCurve& curve) {
    return curve.isSecp256k1() ? EcFieldKind::Secp256k1 : EcFieldKind::Montgomery;
}

// The scalar that the key's multiplications use, as fixed-width bytes: on secp256k1 the key's
// 256-bit value (a longer one counts as zero), elsewhere d mod n. False when it is zero
// modulo n. Only a malformed key (d >= n) takes the division; the multiplication that follows
// runs in constant time.
bool scalarBytes(const mp_int& d, const EcParams& c, bool k1, uint8_t* out) {
    if (k1) {
        // Below 2^256 < 2n: zero modulo n means 0 or n.
        return mpToFixedBytes(d, out, c.byteSize) && !d.isZero() &&
               d.compareMagnitude(c.nInt) != 0;
    }
    mp_int reduced;
    const int rc =
        d.compareMagnitude(c.nInt) >= 0 ? d.modulo(c.nInt, reduced) : d.copyTo(reduced);
    return rc == mp_int::Ok && !reduced.isZero() && mpToFixedBytes(reduced, out, c.byteSize);
}

}  // namespace

bool unpackDsaSig(const uint8_t* sig, uint32_t sigLen, uint32_t rawSize, mp_int& r, mp_int& s,
                  LogBase& log) {
    LogContextExitor ctx(log, "unpackDsaSig");
    if (log.m_verboseLogging) {
        log.logDataLong("siglen", static_cast<int32_t>(sigLen));
    }
    LogNull quiet;
    if (decodeDerSignature(sig, sigLen, r, s, quiet)) {
        return true;
    }
    if (sig != nullptr && rawSize != 0 && sigLen == 2 * rawSize) {
        const int half = static_cast<int>(rawSize);
        return r.loadUnsignedBytes(sig, half) && s.loadUnsignedBytes(sig + half, half);
    }
    // Once more to log why the DER reader refused it.
    return decodeDerSignature(sig, sigLen, r, s, log);
}

bool _zvEccKey::eccVerifyHash(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                              uint32_t hashLen, bool& valid, LogBase& log) {
    LogContextExitor ctx(log, "eccVerifyHash");
    valid = false;
    if (m_curve.isSecp256k1()) {
        return eccVerifyHashK(sig, sigLen, hash, hashLen, valid, log);
    }
    return eccVerifyHashGeneric(sig, sigLen, hash, hashLen, valid, log);
}

bool _zvEccKey::eccVerifyHashGeneric(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                                     uint32_t hashLen, bool& valid, LogBase& log) {
    valid = false;
    if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0) {
        log.logError("null inputs.");
        return false;
    }
    EcParams c;
    if (!loadEcParams(m_curve, c)) {
        mp_int n;
        const bool nOk = m_curve.m_n.getSize() != 0 && n.loadRadixText(m_curve.m_n.getString(), 16);
        log.logError(nOk ? "Failed to decode curve prime." : "Failed to decode curve order.");
        return false;
    }
    // Raw r || s: each half as long as the order n.
    mp_int r;
    mp_int s;
    if (!unpackDsaSig(sig, sigLen, static_cast<uint32_t>(c.nBits + 7) / 8, r, s, log)) {
        log.logError("Failed to unpack ASN.1 DSA/ECC signature.");
        return false;
    }
    // 1. 0 < r < n and 0 < s < n.
    if (r.isZero() || s.isZero() || r.compareMagnitude(c.nInt) >= 0 ||
        s.compareMagnitude(c.nInt) >= 0) {
        return verifyError(1, log);
    }
    // 2. e: the hash's leftmost bits, as many as n has.
    mp_int e;
    if (!e.loadUnsignedBytes(hash, static_cast<int>(hashLen))) {
        return verifyError(2, log);
    }
    const int excess = static_cast<int>(hashLen) * 8 - c.nBits;
    if (excess > 0 && e.shiftRightBits(excess, e, nullptr) != mp_int::Ok) {
        return verifyError(2, log);
    }
    uint8_t qx[EcParams::MaxBytes];
    uint8_t qy[EcParams::MaxBytes];
    if (!mpToFixedBytes(m_point.x, qx, c.byteSize)) {
        return verifyError(8, log);
    }
    if (!mpToFixedBytes(m_point.y, qy, c.byteSize)) {
        return verifyError(9, log);
    }
    // The curve's own order arithmetic when it has one (all values here are public).
    {
        uint8_t rb[EcParams::MaxBytes];
        uint8_t sb[EcParams::MaxBytes];
        uint8_t eb[EcParams::MaxBytes];
        if (mpToFixedBytes(r, rb, c.byteSize) && mpToFixedBytes(s, sb, c.byteSize) &&
            mpToFixedBytes(e, eb, c.byteSize)) {
            const int verdict = ecVerifyDedicated(c, EcFieldKind::Montgomery, rb, sb, eb, qx, qy);
            if (verdict >= 0) {
                valid = verdict == 1;
                return true;
            }
        }
    }
    // 3-5. w = 1/s, u1 = e w, u2 = r w (mod n).
    mp_int w;
    mp_int u1;
    mp_int u2;
    if (s.inverseModulo(c.nInt, w) != mp_int::Ok) {
        return verifyError(3, log);
    }
    if (e.multiplyModulo(w, c.nInt, u1) != mp_int::Ok) {
        return verifyError(4, log);
    }
    if (r.multiplyModulo(w, c.nInt, u2) != mp_int::Ok) {
        return verifyError(5, log);
    }
    uint8_t u1b[EcParams::MaxBytes];
    uint8_t u2b[EcParams::MaxBytes];
    if (!mpToFixedBytes(u1, u1b, c.byteSize) || !mpToFixedBytes(u2, u2b, c.byteSize)) {
        return verifyError(5, log);
    }
    // 11. u1 G + u2 Q; the point at infinity is an invalid signature.
    uint8_t rx[EcParams::MaxBytes];
    uint8_t ry[EcParams::MaxBytes];
    if (!ecMulAddPublic(c, EcFieldKind::Montgomery, u1b, u2b, qx, qy, rx, ry)) {
        return true;
    }
    // 12. v = x mod n.
    mp_int x;
    mp_int v;
    if (!x.loadUnsignedBytes(rx, c.byteSize) || x.modulo(c.nInt, v) != mp_int::Ok) {
        return verifyError(12, log);
    }
    valid = v.compareMagnitude(r) == 0;
    return true;
}

bool _zvEccKey::eccVerifyHashK(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                               uint32_t hashLen, bool& valid, LogBase& log) {
    LogContextExitor ctx(log, "eccVerifyHashK");
    valid = false;
    if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0) {
        log.logError("null inputs.");
        return false;
    }
    mp_int r;
    mp_int s;
    if (!unpackDsaSig(sig, sigLen, 32, r, s, log)) {
        log.logError("Failed to unpack ASN.1 DSA/ECC signature.");
        return false;
    }
    EcParams c;
    if (!loadEcParams(m_curve, c)) {
        log.logError("Failed to decode curve prime.");
        return false;
    }
    // Values of more than 256 bits count as zero, which the range checks refuse.
    uint8_t qx[32] = {};
    uint8_t qy[32] = {};
    if (!mpToFixedBytes(m_point.x, qx, 32) || !mpToFixedBytes(m_point.y, qy, 32)) {
        std::fill(qx, qx + 32, 0);
        std::fill(qy, qy + 32, 0);
    }
    bool ok = !r.isZero() && !s.isZero() && r.compareMagnitude(c.nInt) < 0 &&
              s.compareMagnitude(c.nInt) < 0 && r.unsignedByteCount() <= 32 &&
              s.unsignedByteCount() <= 32 && ecIsOnCurve(c, EcFieldKind::Secp256k1, qx, qy);
    mp_int w;
    mp_int e;
    mp_int u1;
    mp_int u2;
    uint8_t u1b[32];
    uint8_t u2b[32];
    uint8_t rx[32];
    uint8_t ry[32];
    // e: the hash's leftmost 256 bits (SEC 1 4.1.4 step 5; n has 256 bits).
    ok = ok && s.inverseModulo(c.nInt, w) == mp_int::Ok && e.loadUnsignedBytes(hash, static_cast<int>(std::min<uint32_t>(hashLen, 32))) &&
         e.multiplyModulo(w, c.nInt, u1) == mp_int::Ok &&
         r.multiplyModulo(w, c.nInt, u2) == mp_int::Ok && mpToFixedBytes(u1, u1b, 32) &&
         mpToFixedBytes(u2, u2b, 32) &&
         ecMulAddPublic(c, EcFieldKind::Secp256k1, u1b, u2b, qx, qy, rx, ry);
    if (ok) {
        // x less n once when not below n (x < p < 2n).
        mp_int x;
        mp_int v;
        ok = x.loadUnsignedBytes(rx, 32) &&
             (x.compareMagnitude(c.nInt) < 0 ? x.copyTo(v) : x.subtractSigned(c.nInt, v)) ==
                 mp_int::Ok &&
             v.compareMagnitude(r) == 0;
    }
    valid = ok;
    log.logDataLong("sigValid", valid ? 1 : 0);
    return true;
}

bool _zvEccKey::genPubKey(LogBase& log) {
    LogContextExitor ctx(log, "genPubKey");
    EcParams c;
    if (!loadEcParams(m_curve, c)) {
        log.logError("Big integer calculations failed.");
        return false;
    }
    const bool k1 = m_curve.isSecp256k1();
    if (!k1 && m_scalar.compareMagnitude(c.nInt) >= 0) {
        mp_int reduced;
        if (m_scalar.modulo(c.nInt, reduced) != mp_int::Ok) {
            log.logError("Big integer calculations failed.");
            return false;
        }
        reduced.exchange(m_scalar);
    }
    SecretBytes k;
    uint8_t rx[EcParams::MaxBytes];
    uint8_t ry[EcParams::MaxBytes];
    if (!scalarBytes(m_scalar, c, k1, k.b) ||
        ecMultiplySecret(c, fieldOf(m_curve), k.b, nullptr, nullptr, rx, ry) != 0) {
        log.logError("point multiply failed.");
        return false;
    }
    m_point.m_format = 4;
    m_point.z.setDigit(1);
    if (!m_point.x.loadUnsignedBytes(rx, c.byteSize) ||
        !m_point.y.loadUnsignedBytes(ry, c.byteSize)) {
        log.logError("point multiply failed.");
        return false;
    }
    return true;
}

bool _zvEccKey::generateNewKey_ecc(const char* curveName, _zvPrng& rng, LogBase& log) {
    LogContextExitor ctx(log, "generateNewKey_ecc");
    clearEccKey();
    m_keyType = 1;
    if (!m_curve.loadCurveByName(curveName, log)) {
        log.logError("Failed to load curve by name.");
        return false;
    }
    EcParams c;
    if (!loadEcParams(m_curve, c)) {
        log.logError("Big integer calculations failed.");
        return false;
    }
    const int excess = c.byteSize * 8 - c.nBits;
    const uint8_t topMask = static_cast<uint8_t>(excess >= 8 ? 0 : 0xFF >> excess);
    // A candidate is refused with a probability below 1/2 (below 2^-32 on most curves), so
    // a generator that keeps failing this long is broken.
    for (int attempt = 0; attempt < 256; ++attempt) {
        DataBuffer bytes;
        bytes.m_secure = true;
        if (!rng.genRandom(static_cast<uint32_t>(c.byteSize), bytes, log) ||
            bytes.getSize() != static_cast<uint32_t>(c.byteSize)) {
            log.logError("Failed to generate random private key.");
            return false;
        }
        uint8_t* d = bytes.getData();
        d[0] &= topMask;
        if (!m_scalar.loadUnsignedBytes(d, c.byteSize)) {
            log.logError("Failed to generate random private key.");
            return false;
        }
        if (!m_scalar.isZero() && m_scalar.compareMagnitude(c.nInt) < 0) {
            return genPubKey(log);
        }
    }
    m_scalar.setZero();
    log.logError("Failed to generate random private key.");
    return false;
}

bool _zvEccKey::sharedSecret(const _zvEccKey& peer, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "sharedSecret");
    out.secureClear();
    out.m_secure = true;
    if (m_keyType != 1) {
        log.logError("Must be a private key.");
        return false;
    }
    if (!m_curve.m_name.equalsSb(peer.m_curve.m_name)) {
        log.logError("ECC curves are different");
        log.logDataSb("privKeyCurve", m_curve.m_name);
        log.logDataSb("pubKeyCurve", peer.m_curve.m_name);
        return false;
    }
    EcParams c;
    if (!loadEcParams(m_curve, c)) {
        log.logDataSb("curvePrime", m_curve.m_p);
        log.logError("Failed to decode curve prime.");
        return false;
    }
    // The peer's point: finite, coordinates below p, on the curve (an invalid point would
    // give a product in a small group and leak bits of d).
    const EcFieldKind field = fieldOf(m_curve);
    uint8_t qx[EcParams::MaxBytes];
    uint8_t qy[EcParams::MaxBytes];
    const _zvEccPoint& q = peer.m_point;
    const bool pointOk = !q.z.isZero() && q.x.sign == 0 && q.y.sign == 0 &&
                         q.x.compareMagnitude(c.pInt) < 0 && q.y.compareMagnitude(c.pInt) < 0 &&
                         mpToFixedBytes(q.x, qx, c.byteSize) &&
                         mpToFixedBytes(q.y, qy, c.byteSize) && ecIsOnCurve(c, field, qx, qy);
    if (!pointOk) {
        log.logError("Invalid ECC public key point.");
        return false;
    }
    SecretBytes k;
    SecretBytes rx;
    uint8_t ry[EcParams::MaxBytes];
    const bool scalarOk = scalarBytes(m_scalar, c, field == EcFieldKind::Secp256k1, k.b);
    const uint64_t infinity = ecMultiplySecret(c, field, k.b, qx, qy, rx.b, ry);
    if (!scalarOk || infinity != 0) {
        log.logError("Invalid ECC public key point.");
        return false;
    }
    if (!out.appendExact(rx.b, static_cast<uint32_t>(c.byteSize))) {
        log.logError("Point multiply failed.");
        return false;
    }
    return true;
}

}  // namespace zavora
