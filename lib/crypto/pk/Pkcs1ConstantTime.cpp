#include "crypto/pk/Pkcs1ConstantTime.h"

namespace zavora {

namespace {

uint32_t ctIsZero(uint32_t x) {
    // The top bit of ~x & (x - 1) is set exactly when x is 0.
    return 0u - ((~x & (x - 1)) >> 31);
}
uint32_t ctEq(uint32_t a, uint32_t b) { return ctIsZero(a ^ b); }
// a < b for values below 2^31.
uint32_t ctLt(uint32_t a, uint32_t b) { return 0u - ((a - b) >> 31); }
uint32_t ctSelect(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }

}  // namespace

uint32_t scanPkcs1Type2(const uint8_t* em, uint32_t len, uint32_t& typeOk,
                        uint32_t& messageStart) {
    typeOk = ctIsZero(em[0]) & ctEq(em[1], 2);
    uint32_t looking = 0xFFFFFFFFu;
    uint32_t zeroIndex = 0;
    for (uint32_t i = 2; i < len; ++i) {
        const uint32_t isZero = ctIsZero(em[i]);
        zeroIndex = ctSelect(looking & isZero, i, zeroIndex);
        looking &= ~isZero;
    }
    // At least 8 padding bytes: the separator at index 10 or later.
    const uint32_t psOk = ~looking & ~ctLt(zeroIndex, 10);
    messageStart = zeroIndex + 1;
    return typeOk & psOk;
}

uint32_t scanOaepBlock(uint8_t firstByte, const uint8_t* db, uint32_t dbLen, const uint8_t* lHash,
                       uint32_t hLen, uint32_t& firstZero, uint32_t& lHashOk,
                       uint32_t& messageStart) {
    firstZero = ctIsZero(firstByte);
    uint32_t diff = 0;
    for (uint32_t i = 0; i < hLen; ++i) {
        diff |= static_cast<uint32_t>(db[i] ^ lHash[i]);
    }
    lHashOk = ctIsZero(diff);
    uint32_t looking = 0xFFFFFFFFu;
    uint32_t oneIndex = 0;
    uint32_t badPadding = 0;
    for (uint32_t i = hLen; i < dbLen; ++i) {
        const uint32_t isOne = ctEq(db[i], 1);
        const uint32_t isZero = ctIsZero(db[i]);
        oneIndex = ctSelect(looking & isOne, i, oneIndex);
        badPadding |= looking & ~isZero & ~isOne;
        looking &= ~isOne;
    }
    messageStart = oneIndex + 1;
    return firstZero & lHashOk & ~looking & ~badPadding;
}

}  // namespace zavora
