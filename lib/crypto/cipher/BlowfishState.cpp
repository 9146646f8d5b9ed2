#include "crypto/cipher/BlowfishState.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/BlowfishPi.inc"
#include "crypto/cipher/zvSymSettings.h"

namespace zavora {

namespace {

static_assert(sizeof(kBlowfishPiWords) == 4168, "18 P words and four 256-word S-boxes");

// The next big-endian word of a byte string read cyclically from *pos.
inline uint32_t cyclicWord(const uint8_t* b, uint32_t n, uint32_t& pos) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
        w = (w << 8) | b[pos];
        if (++pos == n) {
            pos = 0;
        }
    }
    return w;
}

}  // namespace

const uint32_t* blowfishInitialP() { return kBlowfishPiWords; }
const uint32_t* blowfishInitialS() { return kBlowfishPiWords + 18; }

BlowfishState::~BlowfishState() { wipe(); }

void BlowfishState::wipe() {
    os::secureZero(p, sizeof(p));
    os::secureZero(s, sizeof(s));
}

void BlowfishState::loadInitial() {
    std::memcpy(p, blowfishInitialP(), sizeof(p));
    std::memcpy(s, blowfishInitialS(), sizeof(s));
}

void BlowfishState::expand(const uint8_t* key, uint32_t keyLen, const uint8_t* data,
                           uint32_t dataLen) {
    uint32_t kpos = 0;
    for (uint32_t& w : p) {
        w ^= cyclicWord(key, keyLen, kpos);
    }
    uint32_t l = 0;
    uint32_t r = 0;
    uint32_t dpos = 0;
    // P and the four S-boxes as one run of 1042 words, filled pairwise.
    auto fill = [&](uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; i += 2) {
            if (data != nullptr) {
                l ^= cyclicWord(data, dataLen, dpos);
                r ^= cyclicWord(data, dataLen, dpos);
            }
            encrypt(l, r);
            words[i] = l;
            words[i + 1] = r;
        }
    };
    fill(p, 18);
    fill(&s[0][0], 1024);
}

bool BlowfishState::setKey(const _zvSymSettings& settings, LogBase& log) {
    int32_t bits = settings.keyLengthBits;
    if (bits < 8 || bits > 512) {
        log.logError("Invalid Blowfish key length.");
        log.logDataLong("keyLengthBits", bits);
        return false;
    }
    // The key is cycled over L bytes whatever secretKey holds: a shorter key
    // contributes zero bytes up to L, a longer one only its first L bytes.
    uint8_t key[64] = {};
    uint32_t have = settings.secretKey.getSize();
    if (have != 0) {
        std::memcpy(key, settings.secretKey.getData(), have < 64 ? have : 64);
    }
    loadInitial();
    expand(key, static_cast<uint32_t>(bits / 8), nullptr, 0);
    os::secureZero(key, sizeof(key));
    return true;
}

}  // namespace zavora
