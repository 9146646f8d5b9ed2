#include "crypto/ec/Curve25519.h"

#include <cstring>

#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/Field25519.h"

namespace zavora {

using f25519::Fe;

namespace {

// (A - 2) / 4 for the curve constant A = 486662 (RFC 7748 section 5).
constexpr uint32_t kA24 = 121665;

// out = X25519(scalar, u): the Montgomery ladder of RFC 7748 section 5 over the 255 bits of
// the clamped scalar. Every step runs the same operations whatever the bit: the bit only
// chooses, through a mask, whether the two ladder points are exchanged.
void portableX25519(uint8_t* out, const uint8_t* scalar, const uint8_t* u) {
    uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 0xF8;
    k[31] &= 0x7F;
    k[31] |= 0x40;

    Fe x1, x2, z2, x3, z3;
    f25519::feFromBytes(x1, u);
    x2 = f25519::kOne;
    z2 = f25519::kZero;
    x3 = x1;
    z3 = f25519::kOne;
    uint64_t swap = 0;
    Fe a, aa, b, bb, e, c, d, da, cb;
    for (int t = 254; t >= 0; --t) {
        // t is public: the byte read is the same for every key.
        const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        f25519::feCswap(x2, x3, swap);
        f25519::feCswap(z2, z3, swap);
        swap = bit;

        f25519::feAdd(a, x2, z2);
        f25519::feSq(aa, a);
        f25519::feSubLazy(b, x2, z2);
        f25519::feSq(bb, b);
        f25519::feSubLazy(e, aa, bb);
        f25519::feAdd(c, x3, z3);
        f25519::feSubLazy(d, x3, z3);
        f25519::feMul(da, d, a);
        f25519::feMul(cb, c, b);
        f25519::feAdd(x3, da, cb);
        f25519::feSq(x3, x3);
        f25519::feSubLazy(z3, da, cb);
        f25519::feSq(z3, z3);
        f25519::feMul(z3, z3, x1);
        f25519::feMul(x2, aa, bb);
        f25519::feMulSmall(z2, e, kA24);
        f25519::feAdd(z2, z2, aa);
        f25519::feMul(z2, z2, e);
    }
    f25519::feCswap(x2, x3, swap);
    f25519::feCswap(z2, z3, swap);

    f25519::feInvert(z2, z2);
    f25519::feMul(x2, x2, z2);
    f25519::feToBytes(out, x2);

    os::secureZero(k, sizeof k);
    Fe* wipe[] = {&x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb};
    for (Fe* w : wipe) {
        os::secureZero(w, sizeof(Fe));
    }
}

constexpr uint8_t kBasePoint[32] = {9};

// The build this process uses, chosen once.
void x25519Fast(uint8_t* out, const uint8_t* scalar, const uint8_t* u) {
    static const x25519::Ladder chosen = [] {
        const x25519::Ladder adx = x25519::adxLadder();
        return adx != nullptr ? adx : x25519::portableLadder();
    }();
    chosen(out, scalar, u);
}

}  // namespace

namespace x25519 {

Ladder portableLadder() { return portableX25519; }

Ladder adxLadder() {
    const os::CpuFeatures& cpu = os::cpuFeatures();
    return cpu.bmi2 && cpu.adx ? adxBuild() : nullptr;
}

}  // namespace x25519

bool curve25519PublicKey(const uint8_t* privateKey, uint8_t* publicKey, uint8_t* privateKeyCopy) {
    if (privateKey == nullptr || publicKey == nullptr || privateKeyCopy == nullptr) {
        return false;
    }
    // The key is taken first, so that outputs overlapping it change nothing.
    uint8_t key[32];
    std::memcpy(key, privateKey, 32);
    std::memmove(privateKeyCopy, key, 32);
    std::memset(publicKey, 0, 32);
    x25519Fast(publicKey, key, kBasePoint);
    os::secureZero(key, sizeof key);
    return true;
}

bool curve25519SharedSecret(const uint8_t* privateKey, const uint8_t* peerPublicKey,
                            uint8_t* sharedSecret) {
    if (privateKey == nullptr || peerPublicKey == nullptr || sharedSecret == nullptr) {
        return false;
    }
    uint8_t key[32];
    uint8_t peer[32];
    std::memcpy(key, privateKey, 32);
    std::memcpy(peer, peerPublicKey, 32);
    std::memset(sharedSecret, 0, 32);
    x25519Fast(sharedSecret, key, peer);
    os::secureZero(key, sizeof key);

    // All-zero test without a branch: acc is 0 exactly when every byte is 0, and then
    // (acc - 1) >> 8 is 1. An all-zero secret needs no wiping: its bytes are already zero.
    uint32_t acc = 0;
    for (int i = 0; i < 32; ++i) {
        acc |= sharedSecret[i];
    }
    const uint32_t isZero = ((acc - 1) >> 8) & 1;
    return isZero == 0;
}

}  // namespace zavora
