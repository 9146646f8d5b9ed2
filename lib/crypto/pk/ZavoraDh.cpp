/*
 * Diffie-Hellman arithmetic on one object that carries the group, the private exponent and the
 * results between calls. A group setter fills p and g and derives q and mask from p; create_E then
 * has drawX draw x, up to a limit, until it lies between 1 and q, and raises g to it; computeK
 * raises the peer's value to the same x. Both powers go through powerOfX. The order is group,
 * create_E, computeK: create_E refuses a zero q and computeK a zero x. With p = 23, g = 2 and x =
 * 6, e is 64 mod 23 = 18, and a peer value of 3 gives K = 729 mod 23 = 16.
 */
#include "crypto/pk/ZavoraDh.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// The MODP primes, big-endian: Oakley group 2 (RFC 2409 section 6.2, 1024 bits) and group 14
// (RFC 3526 section 3, 2048 bits). Both have generator 2.
constexpr uint8_t kOakleyGroup2[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr uint8_t kOakleyGroup14[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05,
    0x98, 0xDA, 0x48, 0x36, 0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB,
    0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04,
    0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
    0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F,
    0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18,
    0x39, 0x95, 0x49, 0x7C, 0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
    0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr uint8_t kGenerator = 2;

// Largest bit count create_E takes.
constexpr uint32_t kMaxBitCount = 60000;
// Draws tested for 1 < x < q; the draw after them is used as it is.
constexpr int kTestedDraws = 1000;

}  // namespace

ZavoraDh::ZavoraDh() = default;

ZavoraDh::~ZavoraDh() { clearAll(); }

void ZavoraDh::clearAll() {
    g.clear();
    p.clear();
    q.clear();
    mask.clear();
    x.clear();
    e.clear();
    K.clear();
}

// Must run after each change of p, since create_E takes both its upper bound and its bit length
// from these two values. For an odd p the shift drops the low 1 bit: p = 23 gives q = 11, and the
// 4 bits of q give mask = 15.
bool ZavoraDh::deriveQAndMask() { return p.shiftRightInto(q, 1) && mask.setBitMaskOf(q); }

bool ZavoraDh::useOakleyGroup(int groupNumber) {
    clearAll();
    const bool large = groupNumber == 14;
    const uint8_t* prime = large ? kOakleyGroup14 : kOakleyGroup2;
    const uint32_t len = large ? sizeof kOakleyGroup14 : sizeof kOakleyGroup2;
    return g.fromBigEndian(&kGenerator, 1) && p.fromBigEndian(prime, len) && deriveQAndMask();
}

bool ZavoraDh::setPG(const ZavoraBignum& pIn, const ZavoraBignum& gIn) {
    return p.copyFrom(pIn) && g.copyFrom(gIn) && deriveQAndMask();
}

bool ZavoraDh::setPGBytes(const DataBuffer& pBytes, const DataBuffer& gBytes) {
    return p.fromBigEndian(pBytes.getData(), pBytes.getSize()) &&
           g.fromBigEndian(gBytes.getData(), gBytes.getSize()) && deriveQAndMask();
}

bool ZavoraDh::drawX(uint32_t b, uint32_t n, LogBase& log) {
    x.clear();
    DataBuffer random;
    // Marked secure before the bytes are drawn, because x is built from them.
    random.m_secure = true;
    uint32_t numRandom;
    if (b < n) {
        // x = mask AND random bytes: below 2^b, so below 2q + 1.
        DataBuffer form;
        form.m_secure = true;
        if (!mask.toBitLenPrefixed(form, log)) {
            return false;
        }
        // The form is a two-byte bit count followed by the mask's bytes. As many random bytes as
        // the whole form are drawn, so that f and r share one index.
        numRandom = form.getSize();
        if (!genRandomNonZeroBytes(numRandom, random, log) || random.getSize() != numRandom) {
            log.logError("Failed to get random bytes.");
            log.logDataUint32("numRandom", numRandom);
            return false;
        }
        uint8_t* f = form.getData();
        const uint8_t* r = random.getData();
        // Starts at 2 to leave the bit count in front intact. With mask = 15 the one value byte is
        // 0F: a random byte A6 leaves 6, which create_E accepts for q = 11, while 0D leaves 13,
        // which makes it draw again.
        for (uint32_t i = 2; i < numRandom; ++i) {
            f[i] &= r[i];
        }
        if (!x.fromBitLenPrefixed(f, numRandom)) {
            log.logError("Invalid bignum for x.");
            return false;
        }
        return true;
    }
    // x = 2^n plus n random low bits: exactly n + 1 bits. Bits 8j .. 8j + 7 come from
    // random byte 8j.
    numRandom = n;
    if (!genRandomNonZeroBytes(numRandom, random, log) || random.getSize() != numRandom) {
        log.logError("Failed to get random bytes.");
        log.logDataUint32("numRandom", numRandom);
        return false;
    }
    // Sets bit n alone. The loop below writes bits 0 to n - 1 and does not touch bit n, so the
    // length of x is fixed whatever the random bits are.
    if (!x.setPowerOfTwo(n)) {
        return false;
    }
    const uint8_t* r = random.getData();
    for (uint32_t i = 0; i < n; ++i) {
        // The index stays inside the n bytes drawn: for n = 20 the last bit, i = 19, reads bit 3
        // of r[16].
        const bool bit = ((r[8 * (i / 8)] >> (i % 8)) & 1) != 0;
        if (!x.setBitValue(i, bit)) {
            return false;
        }
    }
    return true;
}

// The output is cleared before the base is read, so the two must be different objects. The work is
// done on mp_int copies, and out stays zero when a conversion or the exponentiation fails.
bool ZavoraDh::powerOfX(const ZavoraBignum& base, ZavoraBignum& out) const {
    out.clear();
    mp_int mb;
    mp_int mx;
    mp_int mp;
    mp_int result;
    if (!base.toMpInt(mb) || !x.toMpInt(mx) || !p.toMpInt(mp)) {
        return false;
    }
    // x is the private exponent: an odd prime takes the constant-time exponentiation (same
    // results); any other modulus keeps the general routine.
    int res = mp.isOdd() ? mb.powerModuloConstantTime(mx, mp, result)
                         : mb.powerModulo(mx, mp, result);
    if (res != mp_int::Ok) {
        return false;
    }
    return out.fromMpInt(result);
}

bool ZavoraDh::create_E(uint32_t bitCount, LogBase& log) {
    LogContextExitor ctx(log, "create_E", log.m_verboseLogging);
    // Cleared before the checks so that a refused call cannot leave the public value of an earlier
    // exchange behind.
    e.clear();
    // Without a group there is nothing to draw x for.
    if (bitCount < 1 || bitCount > kMaxBitCount || q.compare(ZavoraBignum()) == 0) {
        return false;
    }
    const uint32_t b = mask.bitLength();
    ZavoraBignum one;
    if (!one.fromUint32(1)) {
        return false;
    }
    for (int attempt = 1;; ++attempt) {
        if (!drawX(b, bitCount, log)) {
            return false;
        }
        // The bounds are exclusive: for q = 11 the accepted values are 2 to 10. The attempt test
        // comes first, so it ends the loop without looking at x.
        if (attempt > kTestedDraws || (x.compare(one) > 0 && x.compare(q) < 0)) {
            break;
        }
    }
    return powerOfX(g, e);
}

bool ZavoraDh::computeK(const ZavoraBignum& f) {
    // Since K is emptied before f is read, f must not be this object's own K.
    K.clear();
    // Without a private exponent (create_E not run) K would be 1 whatever f is.
    if (x.compare(ZavoraBignum()) == 0) {
        return false;
    }
    // 1 < f < p - 1, that is f > 1 and f + 1 < p.
    mp_int mf;
    mp_int mp;
    if (!f.toMpInt(mf) || !p.toMpInt(mp)) {
        return false;
    }
    // The addition changes the local copy mf; powerOfX converts f afresh. For p = 23 the accepted
    // values are 2 to 21: f = 22 becomes 23, which is not below p.
    if (mf.compareDigit(1) <= 0 || mf.addDigit(1, mf) != mp_int::Ok ||
        mf.compareMagnitude(mp) >= 0) {
        return false;
    }
    return powerOfX(f, K);
}

bool ZavoraDh::getPGE(DataBuffer& pOut, DataBuffer& gOut, DataBuffer& eOut) {
    pOut.clear();
    gOut.clear();
    eOut.clear();
    // A failure on p or g leaves e unwritten. The result of writing e is dropped on purpose, as
    // the return value does not depend on it.
    if (p.toBigEndian(pOut) && g.toBigEndian(gOut)) {
        (void)e.toBigEndian(eOut);
    }
    return true;
}

}  // namespace zavora
