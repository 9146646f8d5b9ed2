/*
 * Expands a key into the 64 words of m_k and runs 8-byte blocks through them as four 16-bit words.
 * initCrypt hands the settings to rc2ExpandKey, which overwrites m_k, so it must run before the
 * first block. Encryption walks m_k upwards and decryption walks it downwards; neither changes it,
 * so one keying serves both directions.
 */
#include "crypto/cipher/zvCryptRc2.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

// PITABLE of RFC 2268: a permutation of 0..255 based on the digits of pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// x is promoted to int, so bits shifted past bit 15 remain until the cast drops them: 0x8001 by 1
// gives 0x10003, cut to 0x0003.
inline uint16_t rotl16(uint16_t x, int n) {
    return static_cast<uint16_t>((x << n) | (x >> (16 - n)));
}
inline uint16_t rotr16(uint16_t x, int n) {
    return static_cast<uint16_t>((x >> n) | (x << (16 - n)));
}

}  // namespace

_zvCryptRc2::_zvCryptRc2() : m_k{} {
    algorithmId = 8;
    algorithmName.setString("rc2");
    blockSize = 8;
}

_zvCryptRc2::~_zvCryptRc2() { os::secureZero(m_k, sizeof(m_k)); }

bool _zvCryptRc2::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                            LogBase& log) {
    LogContextExitor lce(log, "initCrypt_rc2");
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    // The division drops leftover bits: 40 bits give 5 bytes, while 7 bits give 0, which the
    // expansion raises to 1.
    return rc2ExpandKey(*this, settings.secretKey, settings.keyLengthBits / 8,
                        settings.rc2EffectiveBits);
}

bool _zvCryptRc2::rc2ExpandKey(_zvCryptRc2& cipher, const DataBuffer& key, int32_t keyLen,
                               int32_t effectiveBits) {
    // The lower bound of 1 keeps l[i - 1] and l[i - t] inside the array below; the upper bound
    // keeps the copy inside it.
    uint32_t t = keyLen < 1 ? 1 : (keyLen > 128 ? 128 : static_cast<uint32_t>(keyLen));
    uint32_t t1 =
        (effectiveBits < 1 || effectiveBits > 1024) ? 1024 : static_cast<uint32_t>(effectiveBits);
    uint8_t l[128] = {};
    uint32_t have = key.getSize() < t ? key.getSize() : t;
    // memcpy needs valid pointers even for zero bytes, so an empty key skips it and leaves l all
    // zeros.
    if (have != 0) {
        std::memcpy(l, key.getData(), have);
    }
    // Each new byte looks up the sum, modulo 256, of the byte before it and the byte t places
    // back. A 128-byte key skips this loop.
    for (uint32_t i = t; i < 128; ++i) {
        l[i] = kPiTable[static_cast<uint8_t>(l[i - 1] + l[i - t])];
    }
    // Reduce the search space to the effective key bits.
    uint32_t t8 = (t1 + 7) / 8;
    // Keeps only the odd bits of the top effective byte: 63 bits give t8 = 8 and mask 0x7f,
    // applied to l[120]; 64 bits give 0xff.
    uint8_t tm = static_cast<uint8_t>(255u >> (8 * t8 - t1));
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    // Runs downwards because l[i + 1] and l[i + t8] must already be final; afterwards every byte
    // depends only on the masked top t8 bytes. With 1024 effective bits i starts at 0 and nothing
    // runs.
    for (uint32_t i = 128 - t8; i-- > 0;) {
        l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    }
    for (int i = 0; i < 64; ++i) {
        cipher.m_k[i] = static_cast<uint16_t>(l[2 * i] | (l[2 * i + 1] << 8));
    }
    // l determines the whole schedule, so it is wiped before the stack space is reused.
    os::secureZero(l, sizeof(l));
    return true;
}

// RFC 2268 section 3: five mixing rounds, a mashing round, six mixing rounds, a
// mashing round and five mixing rounds.
void _zvCryptRc2::encryptBlock(const uint8_t* in, uint8_t* out) {
    // All four words are loaded before anything is stored, so in and out may be the same block.
    uint16_t r0 = loadLe16(in);
    uint16_t r1 = loadLe16(in + 2);
    uint16_t r2 = loadLe16(in + 4);
    uint16_t r3 = loadLe16(in + 6);
    const uint16_t* k = m_k;
    auto mix = [&]() {
        // r3 picks each bit from r2 or r1. Later lines use the words just updated, so their order
        // matters.
        r0 = rotl16(static_cast<uint16_t>(r0 + k[0] + (r3 & r2) + (~r3 & r1)), 1);
        r1 = rotl16(static_cast<uint16_t>(r1 + k[1] + (r0 & r3) + (~r0 & r2)), 2);
        r2 = rotl16(static_cast<uint16_t>(r2 + k[2] + (r1 & r0) + (~r1 & r3)), 3);
        r3 = rotl16(static_cast<uint16_t>(r3 + k[3] + (r2 & r1) + (~r2 & r0)), 5);
        // Sixteen mixing rounds of four words use each of the 64 key words once.
        k += 4;
    };
    auto mash = [&]() {
        // The low six bits give an index of 0..63, always inside m_k; k does not move here.
        r0 = static_cast<uint16_t>(r0 + m_k[r3 & 63]);
        r1 = static_cast<uint16_t>(r1 + m_k[r0 & 63]);
        r2 = static_cast<uint16_t>(r2 + m_k[r1 & 63]);
        r3 = static_cast<uint16_t>(r3 + m_k[r2 & 63]);
    };
    for (int i = 0; i < 5; ++i) {
        mix();
    }
    mash();
    for (int i = 0; i < 6; ++i) {
        mix();
    }
    mash();
    for (int i = 0; i < 5; ++i) {
        mix();
    }
    storeLe16(out, r0);
    storeLe16(out + 2, r1);
    storeLe16(out + 4, r2);
    storeLe16(out + 6, r3);
}

// The inverse: the rounds backwards, each undone word by word from R3 down to R0.
void _zvCryptRc2::decryptBlock(const uint8_t* in, uint8_t* out) {
    uint16_t r0 = loadLe16(in);
    uint16_t r1 = loadLe16(in + 2);
    uint16_t r2 = loadLe16(in + 4);
    uint16_t r3 = loadLe16(in + 6);
    // Starts one past the end, since rmix steps back before reading.
    const uint16_t* k = m_k + 64;
    auto rmix = [&]() {
        k -= 4;
        // r2, r1 and r0 still hold the values used when r3 was mixed. The cast wraps negative
        // results modulo 65536, matching the additions.
        r3 = static_cast<uint16_t>(rotr16(r3, 5) - k[3] - (r2 & r1) - (~r2 & r0));
        r2 = static_cast<uint16_t>(rotr16(r2, 3) - k[2] - (r1 & r0) - (~r1 & r3));
        r1 = static_cast<uint16_t>(rotr16(r1, 2) - k[1] - (r0 & r3) - (~r0 & r2));
        r0 = static_cast<uint16_t>(rotr16(r0, 1) - k[0] - (r3 & r2) - (~r3 & r1));
    };
    auto rmash = [&]() {
        // r3 was mashed last, so it is restored first; r0 needs the restored r3 and comes last.
        r3 = static_cast<uint16_t>(r3 - m_k[r2 & 63]);
        r2 = static_cast<uint16_t>(r2 - m_k[r1 & 63]);
        r1 = static_cast<uint16_t>(r1 - m_k[r0 & 63]);
        r0 = static_cast<uint16_t>(r0 - m_k[r3 & 63]);
    };
    for (int i = 0; i < 5; ++i) {
        rmix();
    }
    rmash();
    for (int i = 0; i < 6; ++i) {
        rmix();
    }
    rmash();
    for (int i = 0; i < 5; ++i) {
        rmix();
    }
    storeLe16(out, r0);
    storeLe16(out + 2, r1);
    storeLe16(out + 4, r2);
    storeLe16(out + 6, r3);
}

}  // namespace zavora
