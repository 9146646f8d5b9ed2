/*
 * Reads a decrypted block to its end whatever it holds, folding each test into a mask, so that
 * timing does not show where the padding went wrong. In both scans `looking` is all ones until the
 * separator is met and zero afterwards.
 */
#include "crypto/pk/Pkcs1ConstantTime.h"

#include "core/base/ConstantTime.h"

namespace zavora {

uint32_t scanPkcs1Type2(const uint8_t* em, uint32_t len, uint32_t& typeOk,
                        uint32_t& messageStart) {
    typeOk = ctMaskZero(em[0]) & ctMaskEqual(em[1], 2);
    uint32_t looking = 0xFFFFFFFFu;
    uint32_t zeroIndex = 0;
    for (uint32_t i = 2; i < len; ++i) {
        const uint32_t isZero = ctMaskZero(em[i]);
        // The index is taken before `looking` is cleared, so the first zero wins and later zeros
        // in the message change nothing.
        zeroIndex = ctSelect(looking & isZero, i, zeroIndex);
        looking &= ~isZero;
    }
    // At least 8 padding bytes: the separator at index 10 or later.
    const uint32_t psOk = ~looking & ~ctMaskLess(zeroIndex, 10);
    // A separator at index 10 follows the eight padding bytes 2 to 9 and gives 11; with no
    // separator this is 1 and the returned mask is zero.
    messageStart = zeroIndex + 1;
    return typeOk & psOk;
}

uint32_t scanOaepBlock(uint8_t firstByte, const uint8_t* db, uint32_t dbLen, const uint8_t* lHash,
                       uint32_t hLen, uint32_t& firstZero, uint32_t& lHashOk,
                       uint32_t& messageStart) {
    firstZero = ctMaskZero(firstByte);
    lHashOk = ctEqualMask(db, lHash, hLen);
    uint32_t looking = 0xFFFFFFFFu;
    uint32_t oneIndex = 0;
    uint32_t badPadding = 0;
    for (uint32_t i = hLen; i < dbLen; ++i) {
        const uint32_t isOne = ctMaskEqual(db[i], 1);
        const uint32_t isZero = ctMaskZero(db[i]);
        oneIndex = ctSelect(looking & isOne, i, oneIndex);
        // Counts only bytes before the first 0x01, so message bytes may take any value.
        badPadding |= looking & ~isZero & ~isOne;
        looking &= ~isOne;
    }
    messageStart = oneIndex + 1;
    return firstZero & lHashOk & ~looking & ~badPadding;
}

}  // namespace zavora
