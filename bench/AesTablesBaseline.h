/*
 * Encrypts and decrypts single 16-byte blocks with AES, merging byte substitution and column
 * mixing into table look-ups. The tables are built in a chain: field multiplication gives the
 * S-box, that gives its inverse, and the two give the round tables, so the order of the
 * definitions matters. TableAes expands a key into one schedule for each direction, and the block
 * methods then only read them. setKey must therefore run before either block method.
 */
#pragma once
// The table-driven portable AES this library ran before its bitsliced code:
// kept here only as the speed baseline of bench_cipher (its table look-ups are
// indexed by key and data, which is why the library no longer uses it).

#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/ByteOrder.h"

namespace benchaes {

using zavora::loadBe32;
using zavora::storeBe32;

// ---- Tables, computed at compile time from the field arithmetic ----

constexpr uint8_t xtime(uint8_t x) {
    // Doubling in the AES field: a bit shifted out of the byte is folded back as 0x1b, so 0x80
    // becomes 0x1b.
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1b : 0));
}

// Shift-and-add multiplication, where adding is XOR: for gmul(0x80, 3), r takes 0x80, a doubles to
// 0x1b, and the result is 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            r ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> makeSbox() {
    // Inverses through powers of the generator 3: inv(3^k) = 3^(255-k). This keeps the
    // compile-time work small enough for every compiler's constant-evaluation limit.
    std::array<uint8_t, 256> pow3{};
    std::array<uint8_t, 256> log3{};
    uint8_t p = 1;
    for (int k = 0; k < 255; ++k) {
        pow3[k] = p;
        log3[p] = static_cast<uint8_t>(k);
        p = static_cast<uint8_t>(p ^ xtime(p));  // p * 3
    }
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) {
        // Zero has no inverse and maps to itself. The modulo matters for i = 1, whose logarithm is
        // 0: index 255 was never filled, while index 0 holds the right answer, 1.
        uint8_t inv = i == 0 ? 0 : pow3[(255 - log3[i]) % 255];
        uint8_t x = inv;
        uint8_t y = x;
        for (int k = 0; k < 4; ++k) {
            // The affine step XORs the inverse with its rotations by 1 to 4 bits. For i = 1 that
            // is 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and XOR with 0x63 gives 0x7c.
            y = static_cast<uint8_t>((y << 1) | (y >> 7));
            x ^= y;
        }
        s[i] = static_cast<uint8_t>(x ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();

constexpr std::array<uint8_t, 256> makeInvSbox() {
    std::array<uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i) {
        s[kSbox[i]] = static_cast<uint8_t>(i);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = makeInvSbox();

// Rotates right by n bytes; n must be 1 to 3, because 0 would shift a 32-bit word by 32, which is
// undefined.
constexpr uint32_t ror8(uint32_t x, int n) { return (x >> (8 * n)) | (x << (32 - 8 * n)); }

// Te[k][x]: the MixColumns column of S[x] placed in row k, big-endian words.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTe() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kSbox[i];
        uint32_t w = (static_cast<uint32_t>(gmul(s, 2)) << 24) | (static_cast<uint32_t>(s) << 16) |
                     (static_cast<uint32_t>(s) << 8) | gmul(s, 3);
        t[0][i] = w;
        for (int k = 1; k < 4; ++k) {
            t[k][i] = ror8(w, k);
        }
    }
    return t;
}

// Decryption counterpart of makeTe: InvSubBytes and InvMixColumns in one word. Index 0x7c has
// inverse S-box value 1, so its row 0 entry is simply the coefficients, 0x0e090d0b.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTd() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = kInvSbox[i];
        uint32_t w = (static_cast<uint32_t>(gmul(s, 14)) << 24) |
                     (static_cast<uint32_t>(gmul(s, 9)) << 16) |
                     (static_cast<uint32_t>(gmul(s, 13)) << 8) | gmul(s, 11);
        t[0][i] = w;
        for (int k = 1; k < 4; ++k) {
            t[k][i] = ror8(w, k);
        }
    }
    return t;
}

constexpr auto kTe = makeTe();
constexpr auto kTd = makeTd();

// Powers of 2 in the AES field, held in the top byte. Only a 128-bit key uses all ten: its last
// use is at word 40, index 40 / 4 - 1 = 9.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline uint32_t subWord(uint32_t w) {
    return (static_cast<uint32_t>(kSbox[w >> 24]) << 24) |
           (static_cast<uint32_t>(kSbox[(w >> 16) & 0xff]) << 16) |
           (static_cast<uint32_t>(kSbox[(w >> 8) & 0xff]) << 8) | kSbox[w & 0xff];
}

// InvMixColumns of one round-key word, through the decryption tables
// (Td[k][S[b]] is the inverse mix of byte b in row k).
inline uint32_t invMixWord(uint32_t w) {
    // The S-box look-up cancels the inverse S-box built into kTd, leaving the column mix alone.
    return kTd[0][kSbox[w >> 24]] ^ kTd[1][kSbox[(w >> 16) & 0xff]] ^
           kTd[2][kSbox[(w >> 8) & 0xff]] ^ kTd[3][kSbox[w & 0xff]];
}

// Holds the expanded key for both directions. The block methods are const and keep their working
// state in locals, so one keyed object can serve many blocks.
class TableAes {
public:
    void setKey(const uint8_t* k, uint32_t keyLen) {
        uint32_t nk;
        // keyLen is in bytes: up to 16 selects 4 key words, 17 to 24 selects 6, and more selects
        // 8. The loop below reads 4 * nk bytes from k, so k must hold that many.
        if (keyLen * 8 >= 193) {
            nk = 8;
        } else if (keyLen * 8 <= 128) {
            nk = 4;
        } else {
            nk = 6;
        }
        m_rounds = static_cast<int32_t>(nk) + 6;
        // One four-word round key per round plus the initial one: 44, 52 or 60 words for 10, 12 or
        // 14 rounds.
        uint32_t total = 4 * (static_cast<uint32_t>(m_rounds) + 1);
        for (uint32_t i = 0; i < nk; ++i) {
            m_encKeys[i] = loadBe32(k + 4 * i);
        }
        for (uint32_t i = nk; i < total; ++i) {
            uint32_t t = m_encKeys[i - 1];
            if (i % nk == 0) {
                // The shifts rotate the word left by one byte, 01020304 to 02030401, before
                // substitution.
                t = subWord((t << 8) | (t >> 24)) ^ kRcon[i / nk - 1];
            } else if (nk > 6 && i % nk == 4) {
                // Only 256-bit keys get this extra substitution, halfway through each group of
                // eight words.
                t = subWord(t);
            }
            m_encKeys[i] = m_encKeys[i - nk] ^ t;
        }
        // Equivalent inverse cipher: round keys in reverse order, InvMixColumns
        // on all but the first and the last.
        uint32_t r = static_cast<uint32_t>(m_rounds);
        for (uint32_t round = 0; round <= r; ++round) {
            for (uint32_t j = 0; j < 4; ++j) {
                uint32_t w = m_encKeys[4 * (r - round) + j];
                // kTd applies InvMixColumns to the state before the round key is added, so the
                // middle keys must be mixed the same way. The first and last keys are added
                // outside those table rounds and stay plain. With 10 rounds, decryption round 0
                // takes encryption words 40 to 43.
                m_decKeys[4 * round + j] = (round == 0 || round == r) ? w : invMixWord(w);
            }
        }
    }

    void encryptBlock(const uint8_t* in, uint8_t* out) const {
        const uint32_t* rk = m_encKeys;
        uint32_t s0 = loadBe32(in) ^ rk[0];
        uint32_t s1 = loadBe32(in + 4) ^ rk[1];
        uint32_t s2 = loadBe32(in + 8) ^ rk[2];
        uint32_t s3 = loadBe32(in + 12) ^ rk[3];
        for (int32_t round = 1; round < m_rounds; ++round) {
            rk += 4;
            // Taking row 0 from s0, row 1 from s1, row 2 from s2 and row 3 from s3 performs
            // ShiftRows. The new columns go to t0 to t3 first because each old column is needed by
            // all four.
            uint32_t t0 = kTe[0][s0 >> 24] ^ kTe[1][(s1 >> 16) & 0xff] ^ kTe[2][(s2 >> 8) & 0xff] ^
                          kTe[3][s3 & 0xff] ^ rk[0];
            uint32_t t1 = kTe[0][s1 >> 24] ^ kTe[1][(s2 >> 16) & 0xff] ^ kTe[2][(s3 >> 8) & 0xff] ^
                          kTe[3][s0 & 0xff] ^ rk[1];
            uint32_t t2 = kTe[0][s2 >> 24] ^ kTe[1][(s3 >> 16) & 0xff] ^ kTe[2][(s0 >> 8) & 0xff] ^
                          kTe[3][s1 & 0xff] ^ rk[2];
            uint32_t t3 = kTe[0][s3 >> 24] ^ kTe[1][(s0 >> 16) & 0xff] ^ kTe[2][(s1 >> 8) & 0xff] ^
                          kTe[3][s2 & 0xff] ^ rk[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        rk += 4;
        // The last round has no MixColumns, so it uses the plain S-box instead of kTe.
        auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
            return ((static_cast<uint32_t>(kSbox[a >> 24]) << 24) |
                    (static_cast<uint32_t>(kSbox[(b >> 16) & 0xff]) << 16) |
                    (static_cast<uint32_t>(kSbox[(c >> 8) & 0xff]) << 8) | kSbox[d & 0xff]) ^
                   k;
        };
        uint32_t o0 = fin(s0, s1, s2, s3, rk[0]);
        uint32_t o1 = fin(s1, s2, s3, s0, rk[1]);
        uint32_t o2 = fin(s2, s3, s0, s1, rk[2]);
        uint32_t o3 = fin(s3, s0, s1, s2, rk[3]);
        // The input was loaded in full at the start, so in and out may be the same block.
        storeBe32(out, o0);
        storeBe32(out + 4, o1);
        storeBe32(out + 8, o2);
        storeBe32(out + 12, o3);
    }

    void decryptBlock(const uint8_t* in, uint8_t* out) const {
        const uint32_t* rk = m_decKeys;
        uint32_t s0 = loadBe32(in) ^ rk[0];
        uint32_t s1 = loadBe32(in + 4) ^ rk[1];
        uint32_t s2 = loadBe32(in + 8) ^ rk[2];
        uint32_t s3 = loadBe32(in + 12) ^ rk[3];
        for (int32_t round = 1; round < m_rounds; ++round) {
            rk += 4;
            // Rows come from s0, s3, s2, s1, the opposite direction to encryption, which undoes
            // ShiftRows.
            uint32_t t0 = kTd[0][s0 >> 24] ^ kTd[1][(s3 >> 16) & 0xff] ^ kTd[2][(s2 >> 8) & 0xff] ^
                          kTd[3][s1 & 0xff] ^ rk[0];
            uint32_t t1 = kTd[0][s1 >> 24] ^ kTd[1][(s0 >> 16) & 0xff] ^ kTd[2][(s3 >> 8) & 0xff] ^
                          kTd[3][s2 & 0xff] ^ rk[1];
            uint32_t t2 = kTd[0][s2 >> 24] ^ kTd[1][(s1 >> 16) & 0xff] ^ kTd[2][(s0 >> 8) & 0xff] ^
                          kTd[3][s3 & 0xff] ^ rk[2];
            uint32_t t3 = kTd[0][s3 >> 24] ^ kTd[1][(s2 >> 16) & 0xff] ^ kTd[2][(s1 >> 8) & 0xff] ^
                          kTd[3][s0 & 0xff] ^ rk[3];
            s0 = t0;
            s1 = t1;
            s2 = t2;
            s3 = t3;
        }
        rk += 4;
        // As in encryption, the last round skips the column mix and uses the inverse S-box
        // directly.
        auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
            return ((static_cast<uint32_t>(kInvSbox[a >> 24]) << 24) |
                    (static_cast<uint32_t>(kInvSbox[(b >> 16) & 0xff]) << 16) |
                    (static_cast<uint32_t>(kInvSbox[(c >> 8) & 0xff]) << 8) | kInvSbox[d & 0xff]) ^
                   k;
        };
        uint32_t o0 = fin(s0, s3, s2, s1, rk[0]);
        uint32_t o1 = fin(s1, s0, s3, s2, rk[1]);
        uint32_t o2 = fin(s2, s1, s0, s3, rk[2]);
        uint32_t o3 = fin(s3, s2, s1, s0, rk[3]);
        storeBe32(out, o0);
        storeBe32(out + 4, o1);
        storeBe32(out + 8, o2);
        storeBe32(out + 12, o3);
    }

private:
    // Sized for the longest schedule, 4 * (14 + 1) = 60 words; shorter keys leave the tail unused,
    // and m_rounds tells the block methods where to stop.
    int32_t m_rounds = 14;
    uint32_t m_encKeys[60] = {};
    uint32_t m_decKeys[60] = {};
};

}  // namespace benchaes
