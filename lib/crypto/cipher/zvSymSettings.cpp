/*
 * Holds the IV and key settings in the form the ciphers expect. IVs are stored zero-padded, and
 * key lengths are rounded to a size that fits the algorithm.
 */
#include "crypto/cipher/zvSymSettings.h"

#include "crypto/hash/PasswordKey.h"

namespace zavora {

_zvSymSettings::_zvSymSettings() {
    secretKey.m_secure = true;
    iv.m_secure = true;
}

_zvSymSettings::~_zvSymSettings() = default;

// A 12-byte IV is stored with four zero bytes after it and ivLength 12; a 20-byte one is cut to 16
// with ivLength 20.
void _zvSymSettings::setIvBytes(const uint8_t* p, uint32_t n) {
    iv.secureClear();
    if (p == nullptr) {
        return;
    }
    ivLength = static_cast<int32_t>(n);
    uint32_t keep = n < 16 ? n : 16;
    if (iv.ensureCapacity(16) && iv.append(p, keep)) {
        iv.appendByteN(0, 16 - keep);
    }
}

void _zvSymSettings::setIv(const DataBuffer& db) {
    const uint8_t* p = db.getData();
    // A non-null pointer for an empty buffer avoids the early return, so ivLength still becomes 0.
    static const uint8_t kEmpty = 0;
    setIvBytes(p != nullptr ? p : &kEmpty, db.getSize());
}

uint8_t* _zvSymSettings::getIvPadded(uint32_t n) {
    if (n < 2) {
        return nullptr;
    }
    if (iv.getSize() < n && !iv.appendByteN(0, n - iv.getSize())) {
        return nullptr;
    }
    return iv.getData();
}

int32_t _zvSymSettings::setKeyLength(int32_t bits, CipherAlgorithmId alg) {
    keyLengthBits = bits;
    switch (alg) {
        case cipher::kAes:
        case cipher::kTwofish:
            // 128 or less gives 128, 129 to 192 gives 192, and anything above gives 256.
            keyLengthBits = bits > 192 ? 256 : (bits < 129 ? 128 : 192);
            break;
        case cipher::kOldBlowfish:
        case cipher::kBlowfish: {
            int32_t b = bits > 448 ? 448 : bits;
            // Rounds down to whole bytes: 100 becomes 96, while 20 becomes 16 and is then raised
            // to 32.
            b -= b % 8;
            keyLengthBits = b < 32 ? 32 : b;
            break;
        }
        case cipher::kDes:
        case cipher::kTripleDes:
            keyLengthBits = bits < 112 ? 56 : (bits < 168 ? 112 : 168);
            break;
        default:
            break;
    }
    return keyLengthBits;
}

bool _zvSymSettings::setKeyFromPassword(const char* password) {
    return passwordToKey32(password, secretKey);
}

}  // namespace zavora
