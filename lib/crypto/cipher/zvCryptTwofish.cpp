#include "crypto/cipher/zvCryptTwofish.h"

#include <array>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

// ---- Fixed tables, computed at compile time from their definitions ----

// The 4-bit permutations t0..t3 from which q0 and q1 are built.
constexpr uint8_t kQ0Nibbles[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA},
};
constexpr uint8_t kQ1Nibbles[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA},
};

constexpr uint8_t ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF); }

// One q permutation of a byte: two rounds of nibble mixing and lookups.
constexpr std::array<uint8_t, 256> makeQ(const uint8_t (&t)[4][16]) {
    std::array<uint8_t, 256> q{};
    for (int x = 0; x < 256; ++x) {
        uint8_t a = static_cast<uint8_t>(x >> 4);
        uint8_t b = static_cast<uint8_t>(x & 0xF);
        for (int half = 0; half < 2; ++half) {
            uint8_t a1 = a ^ b;
            uint8_t b1 = static_cast<uint8_t>((a ^ ror4(b) ^ (a << 3)) & 0xF);
            a = t[2 * half][a1];
            b = t[2 * half + 1][b1];
        }
        q[x] = static_cast<uint8_t>((b << 4) | a);
    }
    return q;
}

constexpr std::array<uint8_t, 256> kQ0 = makeQ(kQ0Nibbles);
constexpr std::array<uint8_t, 256> kQ1 = makeQ(kQ1Nibbles);
static_assert(kQ0[0] == 0xA9 && kQ1[0] == 0x75, "q permutations");

// Multiplication in GF(2^8) modulo the given degree-8 polynomial.
constexpr uint8_t gfMul(uint8_t a, uint8_t b, uint32_t poly) {
    uint32_t x = a;
    uint32_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            r ^= x;
        }
        x <<= 1;
        if ((x & 0x100) != 0) {
            x ^= poly;
        }
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

// The MDS matrix over GF(2^8) mod x^8 + x^6 + x^5 + x^3 + 1.
constexpr uint32_t kMdsPoly = 0x169;
constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B},
};

// The last q of the h chain for each byte position.
constexpr const std::array<uint8_t, 256>* kLastQ[4] = {&kQ1, &kQ0, &kQ1, &kQ0};

// kMdsQ[j][x]: MDS column j times lastQ_j(x), as a little-endian word (row i
// in byte i). The h function ends in one lookup per byte of these.
constexpr std::array<std::array<uint32_t, 256>, 4> makeMdsQ() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int j = 0; j < 4; ++j) {
        for (int x = 0; x < 256; ++x) {
            uint8_t y = (*kLastQ[j])[x];
            uint32_t w = 0;
            for (int i = 0; i < 4; ++i) {
                w |= static_cast<uint32_t>(gfMul(kMds[i][j], y, kMdsPoly)) << (8 * i);
            }
            t[j][x] = w;
        }
    }
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kMdsQ = makeMdsQ();

// The Reed-Solomon matrix over GF(2^8) mod x^8 + x^6 + x^3 + x^2 + 1.
constexpr uint32_t kRsPoly = 0x14D;
constexpr uint8_t kRs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03},
};

inline uint8_t byteOf(uint32_t w, int j) { return static_cast<uint8_t>(w >> (8 * j)); }
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The h chain of byte position j before its last q: the q lookups and XORs
// with byte j of the words l[k-1] .. l[1], then l[0].
inline uint8_t hChain(uint8_t y, int j, const uint32_t* l, int k) {
    if (k == 4) {
        y = ((j == 0 || j == 3) ? kQ1[y] : kQ0[y]) ^ byteOf(l[3], j);
    }
    if (k >= 3) {
        y = (j <= 1 ? kQ1[y] : kQ0[y]) ^ byteOf(l[2], j);
    }
    static constexpr bool kFirstIsQ1[4] = {false, true, false, true};
    static constexpr bool kSecondIsQ1[4] = {false, false, true, true};
    y = (kFirstIsQ1[j] ? kQ1[y] : kQ0[y]) ^ byteOf(l[1], j);
    y = (kSecondIsQ1[j] ? kQ1[y] : kQ0[y]) ^ byteOf(l[0], j);
    return y;
}

// h(X, L) for a word whose four bytes are all x.
inline uint32_t hOfRepeated(uint8_t x, const uint32_t* l, int k) {
    uint32_t z = 0;
    for (int j = 0; j < 4; ++j) {
        z ^= kMdsQ[j][hChain(x, j, l, k)];
    }
    return z;
}

// Reed-Solomon product of the 8 key bytes as a little-endian word.
uint32_t rsWord(const uint8_t* m) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t acc = 0;
        for (int c = 0; c < 8; ++c) {
            acc ^= gfMul(kRs[i][c], m[c], kRsPoly);
        }
        w |= static_cast<uint32_t>(acc) << (8 * i);
    }
    return w;
}

}  // namespace

_zvCryptTwofish::_zvCryptTwofish() {
    algorithmId = cipher::kTwofish;
    algorithmName.setString("twofish");
    blockSize = 16;
}

_zvCryptTwofish::~_zvCryptTwofish() {
    os::secureZero(m_sbox, sizeof(m_sbox));
    os::secureZero(m_subkeys, sizeof(m_subkeys));
}

bool _zvCryptTwofish::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                                LogBase& log) {
    LogContextExitor lce(log, "initCrypt_twofish");
    int32_t bits = settings.keyLengthBits;
    if (bits != 128 && bits != 192 && bits != 256) {
        log.logError("Invalid Twofish key length.");
        log.logDataLong("keyLengthBits", bits);
        return false;
    }
    uint32_t n = static_cast<uint32_t>(bits / 8);
    if (settings.secretKey.getSize() < n) {
        log.logError("Not enough key material for twofish.");
        return false;
    }
    setKey(settings.secretKey.getData(), n);
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    return true;
}

void _zvCryptTwofish::setKey(const uint8_t* key, uint32_t keyLen) {
    int k = static_cast<int>(keyLen / 8);
    uint32_t even[4] = {};
    uint32_t odd[4] = {};
    uint32_t sVec[4] = {};
    for (int i = 0; i < k; ++i) {
        even[i] = loadLe32(key + 8 * i);
        odd[i] = loadLe32(key + 8 * i + 4);
        // The S vector is used in reverse order: S(k-1) is the first word of
        // the list the key-dependent S-boxes are built from.
        sVec[k - 1 - i] = rsWord(key + 8 * i);
    }

    constexpr uint8_t kRhoStep = 1;  // rho = 0x01010101: every byte of 2i*rho is 2i
    for (int i = 0; i < 20; ++i) {
        uint32_t a = hOfRepeated(static_cast<uint8_t>(2 * i * kRhoStep), even, k);
        uint32_t b = rol(hOfRepeated(static_cast<uint8_t>((2 * i + 1) * kRhoStep), odd, k), 8);
        m_subkeys[2 * i] = a + b;
        m_subkeys[2 * i + 1] = rol(a + 2 * b, 9);
    }
    for (int j = 0; j < 4; ++j) {
        for (int x = 0; x < 256; ++x) {
            m_sbox[j][x] = kMdsQ[j][hChain(static_cast<uint8_t>(x), j, sVec, k)];
        }
    }
    os::secureZero(even, sizeof(even));
    os::secureZero(odd, sizeof(odd));
    os::secureZero(sVec, sizeof(sVec));
}

namespace {

// g(x) through the full-key tables; g1 is g of the word rotated left by 8.
inline uint32_t g0(const uint32_t (*s)[256], uint32_t x) {
    return s[0][x & 0xff] ^ s[1][(x >> 8) & 0xff] ^ s[2][(x >> 16) & 0xff] ^ s[3][x >> 24];
}
inline uint32_t g1(const uint32_t (*s)[256], uint32_t x) {
    return s[0][x >> 24] ^ s[1][x & 0xff] ^ s[2][(x >> 8) & 0xff] ^ s[3][(x >> 16) & 0xff];
}

}  // namespace

void _zvCryptTwofish::encryptBlock(const uint8_t* in, uint8_t* out) {
    const uint32_t* k = m_subkeys;
    uint32_t a = loadLe32(in) ^ k[0];
    uint32_t b = loadLe32(in + 4) ^ k[1];
    uint32_t c = loadLe32(in + 8) ^ k[2];
    uint32_t d = loadLe32(in + 12) ^ k[3];
    for (int r = 0; r < 16; r += 2) {
        uint32_t t0 = g0(m_sbox, a);
        uint32_t t1 = g1(m_sbox, b);
        c = ror(c ^ (t0 + t1 + k[8 + 2 * r]), 1);
        d = rol(d, 1) ^ (t0 + 2 * t1 + k[9 + 2 * r]);
        t0 = g0(m_sbox, c);
        t1 = g1(m_sbox, d);
        a = ror(a ^ (t0 + t1 + k[10 + 2 * r]), 1);
        b = rol(b, 1) ^ (t0 + 2 * t1 + k[11 + 2 * r]);
    }
    // The last round's swap is undone: c, d come out first.
    storeLe32(out, c ^ k[4]);
    storeLe32(out + 4, d ^ k[5]);
    storeLe32(out + 8, a ^ k[6]);
    storeLe32(out + 12, b ^ k[7]);
}

void _zvCryptTwofish::decryptBlock(const uint8_t* in, uint8_t* out) {
    const uint32_t* k = m_subkeys;
    uint32_t c = loadLe32(in) ^ k[4];
    uint32_t d = loadLe32(in + 4) ^ k[5];
    uint32_t a = loadLe32(in + 8) ^ k[6];
    uint32_t b = loadLe32(in + 12) ^ k[7];
    for (int r = 14; r >= 0; r -= 2) {
        uint32_t t0 = g0(m_sbox, c);
        uint32_t t1 = g1(m_sbox, d);
        a = rol(a, 1) ^ (t0 + t1 + k[10 + 2 * r]);
        b = ror(b ^ (t0 + 2 * t1 + k[11 + 2 * r]), 1);
        t0 = g0(m_sbox, a);
        t1 = g1(m_sbox, b);
        c = rol(c, 1) ^ (t0 + t1 + k[8 + 2 * r]);
        d = ror(d ^ (t0 + 2 * t1 + k[9 + 2 * r]), 1);
    }
    storeLe32(out, a ^ k[0]);
    storeLe32(out + 4, b ^ k[1]);
    storeLe32(out + 8, c ^ k[2]);
    storeLe32(out + 12, d ^ k[3]);
}

}  // namespace zavora
