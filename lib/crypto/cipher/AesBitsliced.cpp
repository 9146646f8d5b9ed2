#include "crypto/cipher/AesBitsliced.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/SecureZero.h"

namespace zavora::aes {

namespace {

// ---- Layout ----
//
// Bit x of each plane is the byte in row r, column c of block b, with
// x = 16 r + 4 c + b: a row of all four blocks is a 16-bit lane, so the next
// row is a rotation by 16 (MixColumns) and ShiftRows rotates each lane by a
// multiple of 4.

// Two groups of four blocks side by side, one per 64-bit lane (GCC's vector
// extension: SSE2 on x86-64, the vector unit or pairs of words elsewhere).
typedef uint64_t Lanes __attribute__((vector_size(16)));

// The rounds rotate planes by 16 and 32 bits only.
template <int n>
inline uint64_t rotr(uint64_t x) {
    static_assert(n == 16 || n == 32, "MixColumns rotates by rows");
    return (x >> n) | (x << (64 - n));
}
// On both lanes those rotations move whole 16-bit words: one or two shuffles
// instead of two shifts and an or.
typedef uint16_t Words __attribute__((vector_size(16)));
template <int n>
inline Lanes rotr(Lanes x) {
    static_assert(n == 16 || n == 32, "MixColumns rotates by rows");
    const Words w = reinterpret_cast<Words>(x);
    if (n == 16) {
        return reinterpret_cast<Lanes>(__builtin_shufflevector(w, w, 1, 2, 3, 0, 5, 6, 7, 4));
    }
    return reinterpret_cast<Lanes>(__builtin_shufflevector(w, w, 2, 3, 0, 1, 6, 7, 4, 5));
}

// Exchanges the bits of a selected by mask << n with the bits of b selected by mask.
inline void swapMove(uint64_t& a, uint64_t& b, uint64_t mask, int n) {
    const uint64_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

// Transposes the 8 x 8 bit matrices of each byte position: bit i of byte p of
// w[j] trades places with bit j of byte p of w[i]. Its own inverse.
inline void transpose(uint64_t* w) {
    for (int j = 0; j < 8; j += 2) {
        swapMove(w[j], w[j + 1], 0x5555555555555555ull, 1);
    }
    for (int j = 0; j < 8; j += 4) {
        swapMove(w[j], w[j + 2], 0x3333333333333333ull, 2);
        swapMove(w[j + 1], w[j + 3], 0x3333333333333333ull, 2);
    }
    for (int j = 0; j < 4; ++j) {
        swapMove(w[j], w[j + 4], 0x0F0F0F0F0F0F0F0Full, 4);
    }
}

// The four bytes of x at bytes 0, 2, 4 and 6.
inline uint64_t spread(uint32_t x) {
    uint64_t t = x;
    t = (t | (t << 16)) & 0x0000FFFF0000FFFFull;
    return (t | (t << 8)) & 0x00FF00FF00FF00FFull;
}

inline uint32_t gather(uint64_t t) {
    t &= 0x00FF00FF00FF00FFull;
    t = (t | (t >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<uint32_t>(t | (t >> 16));
}

// Four blocks (64 bytes) into planes. Byte p of word 4 (c & 1) + b is row
// p / 2 of column 2 (p & 1) + (c & 1) of block b, so that after the transpose
// bit 8 p + j of plane i is bit i of that byte: x = 16 r + 4 c + b.
inline void load(const uint8_t* in, uint64_t* q) {
    for (int b = 0; b < 4; ++b) {
        const uint8_t* blk = in + 16 * b;
        q[b] = spread(loadLe32(blk)) | (spread(loadLe32(blk + 8)) << 8);
        q[4 + b] = spread(loadLe32(blk + 4)) | (spread(loadLe32(blk + 12)) << 8);
    }
    transpose(q);
}

inline void store(uint64_t* q, uint8_t* out) {
    transpose(q);
    for (int b = 0; b < 4; ++b) {
        uint8_t* blk = out + 16 * b;
        storeLe32(blk, gather(q[b]));
        storeLe32(blk + 8, gather(q[b] >> 8));
        storeLe32(blk + 4, gather(q[4 + b]));
        storeLe32(blk + 12, gather(q[4 + b] >> 8));
    }
}

// ---- Rounds ----

// The AES S-box on every byte: inversion in GF(2^8) and the affine map as one
// circuit of 113 XOR/AND/XNOR gates (the small depth-16 circuit published by
// Boyar and Peralta). U0 is the most significant bit.
template <typename W>
inline void subBytes(W* q) {
    const W u0 = q[7], u1 = q[6], u2 = q[5], u3 = q[4];
    const W u4 = q[3], u5 = q[2], u6 = q[1], u7 = q[0];
    // Top linear layer.
    const W t1 = u0 ^ u3, t2 = u0 ^ u5, t3 = u0 ^ u6, t4 = u3 ^ u5, t5 = u4 ^ u6;
    const W t6 = t1 ^ t5, t7 = u1 ^ u2, t8 = u7 ^ t6, t9 = u7 ^ t7, t10 = t6 ^ t7;
    const W t11 = u1 ^ u5, t12 = u2 ^ u5, t13 = t3 ^ t4, t14 = t6 ^ t11, t15 = t5 ^ t11;
    const W t16 = t5 ^ t12, t17 = t9 ^ t16, t18 = u3 ^ u7, t19 = t7 ^ t18, t20 = t1 ^ t19;
    const W t21 = u6 ^ u7, t22 = t7 ^ t21, t23 = t2 ^ t22, t24 = t2 ^ t10;
    const W t25 = t20 ^ t17, t26 = t3 ^ t16, t27 = t1 ^ t12;
    // Nonlinear middle.
    const W m1 = t13 & t6, m2 = t23 & t8, m3 = t14 ^ m1, m4 = t19 & u7, m5 = m4 ^ m1;
    const W m6 = t3 & t16, m7 = t22 & t9, m8 = t26 ^ m6, m9 = t20 & t17, m10 = m9 ^ m6;
    const W m11 = t1 & t15, m12 = t4 & t27, m13 = m12 ^ m11, m14 = t2 & t10;
    const W m15 = m14 ^ m11, m16 = m3 ^ m2, m17 = m5 ^ t24, m18 = m8 ^ m7;
    const W m19 = m10 ^ m15, m20 = m16 ^ m13, m21 = m17 ^ m15, m22 = m18 ^ m13;
    const W m23 = m19 ^ t25, m24 = m22 ^ m23, m25 = m22 & m20, m26 = m21 ^ m25;
    const W m27 = m20 ^ m21, m28 = m23 ^ m25, m29 = m28 & m27, m30 = m26 & m24;
    const W m31 = m20 & m23, m32 = m27 & m31, m33 = m27 ^ m25, m34 = m21 & m22;
    const W m35 = m24 & m34, m36 = m24 ^ m25, m37 = m21 ^ m29, m38 = m32 ^ m33;
    const W m39 = m23 ^ m30, m40 = m35 ^ m36, m41 = m38 ^ m40, m42 = m37 ^ m39;
    const W m43 = m37 ^ m38, m44 = m39 ^ m40, m45 = m42 ^ m41, m46 = m44 & t6;
    const W m47 = m40 & t8, m48 = m39 & u7, m49 = m43 & t16, m50 = m38 & t9;
    const W m51 = m37 & t17, m52 = m42 & t15, m53 = m45 & t27, m54 = m41 & t10;
    const W m55 = m44 & t13, m56 = m40 & t23, m57 = m39 & t19, m58 = m43 & t3;
    const W m59 = m38 & t22, m60 = m37 & t20, m61 = m42 & t1, m62 = m45 & t4;
    const W m63 = m41 & t2;
    // Bottom linear layer.
    const W l0 = m61 ^ m62, l1 = m50 ^ m56, l2 = m46 ^ m48, l3 = m47 ^ m55;
    const W l4 = m54 ^ m58, l5 = m49 ^ m61, l6 = m62 ^ l5, l7 = m46 ^ l3;
    const W l8 = m51 ^ m59, l9 = m52 ^ m53, l10 = m53 ^ l4, l11 = m60 ^ l2;
    const W l12 = m48 ^ m51, l13 = m50 ^ l0, l14 = m52 ^ m61, l15 = m55 ^ l1;
    const W l16 = m56 ^ l0, l17 = m57 ^ l1, l18 = m58 ^ l8, l19 = m63 ^ l4;
    const W l20 = l0 ^ l1, l21 = l1 ^ l7, l22 = l3 ^ l12, l23 = l18 ^ l2;
    const W l24 = l15 ^ l9, l25 = l6 ^ l10, l26 = l7 ^ l9, l27 = l8 ^ l10;
    const W l28 = l11 ^ l14, l29 = l11 ^ l17;
    q[7] = l6 ^ l24;
    q[6] = ~(l16 ^ l26);
    q[5] = ~(l19 ^ l28);
    q[4] = l6 ^ l21;
    q[3] = l20 ^ l22;
    q[2] = l25 ^ l29;
    q[1] = ~(l13 ^ l27);
    q[0] = ~(l6 ^ l23);
}

// The inverse affine map of FIPS 197 5.3.2 (b'_i = b_(i+2) ^ b_(i+5) ^ b_(i+7) ^ 05_i).
template <typename W>
inline void inverseAffine(W* q) {
    const W q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const W q4 = q[4], q5 = q[5], q6 = q[6], q7 = q[7];
    q[0] = ~(q2 ^ q5 ^ q7);
    q[1] = q3 ^ q6 ^ q0;
    q[2] = ~(q4 ^ q7 ^ q1);
    q[3] = q5 ^ q0 ^ q2;
    q[4] = q6 ^ q1 ^ q3;
    q[5] = q7 ^ q2 ^ q4;
    q[6] = q0 ^ q3 ^ q5;
    q[7] = q1 ^ q4 ^ q6;
}

// InvSubBytes through the forward circuit: S(x) = A(x^-1) + 63, so with
// G(y) = A^-1(y + 63) the inverse S-box is G(S(G(y))).
template <typename W>
inline void invSubBytes(W* q) {
    inverseAffine(q);
    subBytes(q);
    inverseAffine(q);
}

// ShiftRows on one plane: the lane of row r is rotated right by 4 r bits, so
// that column c takes column c + r: rows 2 and 3 by 8 (a swap of the bytes of
// their lanes), then rows 1 and 3 by 4. InvShiftRows rotates left.
template <typename W>
inline W swapLaneBytesOfRows23(W x) {
    const W t = (x ^ (x >> 8)) & 0x00FF00FF00000000ull;
    return x ^ t ^ (t << 8);
}

template <typename W>
inline W shiftRowsPlane(W x) {
    x = swapLaneBytesOfRows23(x);
    return (x & 0x0000FFFF0000FFFFull) | ((x >> 4) & 0x0FFF00000FFF0000ull) |
           ((x << 12) & 0xF0000000F0000000ull);
}

template <typename W>
inline W invShiftRowsPlane(W x) {
    x = swapLaneBytesOfRows23(x);
    return (x & 0x0000FFFF0000FFFFull) | ((x << 4) & 0xFFF00000FFF00000ull) |
           ((x >> 12) & 0x000F0000000F0000ull);
}

// out = 2 t in GF(2^8) (x^8 = x^4 + x^3 + x + 1), plane-wise.
template <typename W>
inline void xtime(const W* t, W* out) {
    const W hi = t[7];
    out[7] = t[6];
    out[6] = t[5];
    out[5] = t[4];
    out[4] = t[3] ^ hi;
    out[3] = t[2] ^ hi;
    out[2] = t[1];
    out[1] = t[0] ^ hi;
    out[0] = hi;
}

// Column by column: out_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3)
//                         = 2 (a_r + a_(r+1)) + a_r + (a_r + a_(r+1) + a_(r+2) + a_(r+3)).
template <typename W>
inline void mixColumns(W* q) {
    W t[8];
    W all[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[i] = q[i] ^ rotr<16>(q[i]);
        all[i] = t[i] ^ rotr<32>(t[i]);
    }
    W d[8];
    xtime(t, d);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] ^= d[i] ^ all[i];
    }
}

// InvMixColumns is MixColumns after multiplying each column by 04 x^2 + 05:
// a_r += 4 (a_r + a_(r+2)).
template <typename W>
inline void invMixColumns(W* q) {
    W v[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        v[i] = q[i] ^ rotr<32>(q[i]);
    }
    W v2[8];
    W v4[8];
    xtime(v, v2);
    xtime(v2, v4);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] ^= v4[i];
    }
    mixColumns(q);
}

template <typename W>
inline void addRoundKey(W* q, const uint64_t* k) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] ^= k[i];
    }
}

template <typename W>
void encryptPlanes(const SlicedKeys& k, int rounds, W* q) {
    addRoundKey(q, k.keys[0]);
    for (int r = 1; r < rounds; ++r) {
        subBytes(q);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            q[i] = shiftRowsPlane(q[i]);
        }
        mixColumns(q);
        addRoundKey(q, k.keys[r]);
    }
    subBytes(q);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] = shiftRowsPlane(q[i]);
    }
    addRoundKey(q, k.keys[rounds]);
}

template <typename W>
void decryptPlanes(const SlicedKeys& k, int rounds, W* q) {
    addRoundKey(q, k.keys[rounds]);
    for (int r = rounds - 1; r > 0; --r) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            q[i] = invShiftRowsPlane(q[i]);
        }
        invSubBytes(q);
        addRoundKey(q, k.keys[r]);
        invMixColumns(q);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] = invShiftRowsPlane(q[i]);
    }
    invSubBytes(q);
    addRoundKey(q, k.keys[0]);
}

// Eight blocks, four on each lane; q, r and v are the caller's scratch (wiped
// by the caller).
template <bool Decrypt>
inline void cryptEight(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out,
                       uint64_t* q, uint64_t* r, Lanes* v) {
    load(in, q);
    load(in + 64, r);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        v[i] = Lanes{q[i], r[i]};
    }
    Decrypt ? decryptPlanes(k, rounds, v) : encryptPlanes(k, rounds, v);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        q[i] = v[i][0];
        r[i] = v[i][1];
    }
    store(q, out);
    store(r, out + 64);
}

// n blocks: groups of eight on both lanes, then groups of four; a last group
// of fewer goes through a buffer.
template <bool Decrypt>
void cryptBlocks(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out, size_t n) {
    if (n >= 4) {
        uint64_t q[8];
        uint64_t r[8];
        Lanes v[8];
        for (; n >= 8; n -= 8, in += 128, out += 128) {
            cryptEight<Decrypt>(k, rounds, in, out, q, r, v);
        }
        for (; n >= 4; n -= 4, in += 64, out += 64) {
            load(in, q);
            Decrypt ? decryptPlanes(k, rounds, q) : encryptPlanes(k, rounds, q);
            store(q, out);
        }
        os::secureZero(q, sizeof q);
        os::secureZero(r, sizeof r);
        os::secureZero(v, sizeof v);
    }
    if (n != 0) {
        uint64_t q[8];
        uint8_t buf[64] = {};
        std::memcpy(buf, in, 16 * n);
        load(buf, q);
        Decrypt ? decryptPlanes(k, rounds, q) : encryptPlanes(k, rounds, q);
        store(q, buf);
        std::memcpy(out, buf, 16 * n);
        os::secureZero(buf, sizeof buf);
        os::secureZero(q, sizeof q);
    }
}

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

}  // namespace

uint32_t subWordSliced(uint32_t w) {
    // Plane i holds bit i of byte b of w at bit 8 b; the circuit leaves its other bits
    // unused.
    uint32_t q[8];
    for (int i = 0; i < 8; ++i) {
        q[i] = (w >> i) & 0x01010101u;
    }
    subBytes(q);
    uint32_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r |= (q[i] & 0x01010101u) << i;
    }
    os::secureZero(q, sizeof q);
    return r;
}

void expandKey(const uint8_t* key, int nk, uint32_t* enc, uint32_t (*subWord)(uint32_t)) {
    const int rounds = nk + 6;
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < nk; ++i) {
        enc[i] = loadBe32(key + 4 * i);
    }
    for (int i = nk; i < total; ++i) {
        uint32_t t = enc[i - 1];
        if (i % nk == 0) {
            t = subWord(rotl(t, 8)) ^ kRcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        enc[i] = enc[i - nk] ^ t;
    }
}

void sliceKeys(const uint32_t* enc, int rounds, SlicedKeys& out) {
    // Four round keys go through one transposition as the four blocks of a group; then the
    // bits of each (bit x of its planes, x = b mod 4) are copied to the other three blocks.
    uint8_t blocks[64];
    uint64_t q[8];
    for (int first = 0; first <= rounds; first += 4) {
        for (int b = 0; b < 4; ++b) {
            const int r = first + b <= rounds ? first + b : rounds;
            for (int j = 0; j < 4; ++j) {
                storeBe32(blocks + 16 * b + 4 * j, enc[4 * r + j]);
            }
        }
        load(blocks, q);
        for (int b = 0; b < 4 && first + b <= rounds; ++b) {
            for (int i = 0; i < 8; ++i) {
                out.keys[first + b][i] = ((q[i] >> b) & 0x1111111111111111ull) * 0xF;
            }
        }
    }
    os::secureZero(blocks, sizeof blocks);
    os::secureZero(q, sizeof q);
}

void encryptBlocksSliced(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out,
                         size_t n) {
    cryptBlocks<false>(k, rounds, in, out, n);
}

void decryptBlocksSliced(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out,
                         size_t n) {
    cryptBlocks<true>(k, rounds, in, out, n);
}

void ctr32Sliced(const SlicedKeys& k, int rounds, uint8_t counter[16], const uint8_t* in,
                 uint8_t* out, size_t n) {
    // Eight counter blocks at a time fill both lanes of the bulk code; the
    // fixed part of the counter blocks is written once.
    uint8_t blocks[128];
    uint8_t ks[128];
    uint64_t q[8];
    uint64_t r[8];
    Lanes v[8];
    for (size_t b = 0; b < 8; ++b) {
        std::memcpy(blocks + 16 * b, counter, 12);
    }
    uint32_t count = loadBe32(counter + 12);
    while (n != 0) {
        const size_t now = n < 8 ? n : 8;
        for (size_t b = 0; b < 8; ++b) {
            storeBe32(blocks + 16 * b + 12, count + static_cast<uint32_t>(b));
        }
        if (now == 8) {
            cryptEight<false>(k, rounds, blocks, ks, q, r, v);
        } else {
            cryptBlocks<false>(k, rounds, blocks, ks, now);
        }
        for (size_t i = 0; i < 16 * now; i += 8) {
            storeLe64(out + i, loadLe64(in + i) ^ loadLe64(ks + i));
        }
        count += static_cast<uint32_t>(now);
        in += 16 * now;
        out += 16 * now;
        n -= now;
    }
    storeBe32(counter + 12, count);
    os::secureZero(ks, sizeof ks);
    os::secureZero(blocks, sizeof blocks);
    os::secureZero(q, sizeof q);
    os::secureZero(r, sizeof r);
    os::secureZero(v, sizeof v);
}

void cbcEncryptSliced(const SlicedKeys& k, int rounds, uint8_t iv[16], const uint8_t* in,
                      uint8_t* out, size_t n) {
    // One block at a time in the first slot of a group of four (the other slots carry what
    // the last block left in them, unused), with no buffer set up or wiped per block.
    uint8_t buf[64] = {};
    uint64_t q[8];
    std::memcpy(buf, iv, 16);
    for (size_t b = 0; b < n; ++b, in += 16, out += 16) {
        storeLe64(buf, loadLe64(buf) ^ loadLe64(in));
        storeLe64(buf + 8, loadLe64(buf + 8) ^ loadLe64(in + 8));
        load(buf, q);
        encryptPlanes(k, rounds, q);
        store(q, buf);
        std::memcpy(out, buf, 16);
    }
    std::memcpy(iv, buf, 16);
    os::secureZero(buf, sizeof buf);
    os::secureZero(q, sizeof q);
}

}  // namespace zavora::aes
