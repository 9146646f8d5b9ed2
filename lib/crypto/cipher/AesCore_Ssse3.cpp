// AES on x86-64 processors with SSSE3 but without the AES instructions: the
// S-box by byte shuffles (PSHUFB looks sixteen bytes up in a register), so no
// branch and no memory address depends on the key or the data.
//
// The inverse in GF(2^8) goes through the tower GF(16)[t]/(t^2 + t + L): a
// byte x, moved into the tower by the field isomorphism phi, is k t + i with
// nibbles k and i, and its inverse is (k t + j) / D with j = i + k and
// D = i^2 + i k + L k^2. With c = 1/L and the GF(16) inverse extended by
// 1/0 = infinity,
//     io = 1 / (1/i + c/k) + j = c D / (k + c i),
//     jo = 1 / (1/j + c/k) + i = c D / (k + c j),
// so that 1/io + 1/jo = k/D and L/io + (1 + L)/jo = j/D: the two nibbles of
// the inverse are sums of functions of io and of jo alone (the cases where
// i, j or k is 0 come out right with infinity). Each step is a table of
// sixteen entries; infinity is a byte with its top bit set, which PSHUFB turns
// into 0 = 1/infinity and which XOR with a nibble keeps.
//
// Between rounds the state stays in the basis the next inversion reads, so a
// round starts on the nibbles: the tables that take io and jo to the S-box's
// linear part (and to the multiples MixColumns needs) give it through phi
// when encrypting; when decrypting, the inverse (times the InvMixColumns
// coefficients) through psi = phi(inverse affine map's linear part). Both
// maps act on each byte alone and are linear, so they pass through ShiftRows,
// the column sums and the key addition: the round keys are kept in the same
// basis (prepareSsse3), with the S-box's constant 63 (or its inverse's),
// which goes through ShiftRows and MixColumns unchanged (the coefficients of
// a column sum to 1). The last round's tables give the AES basis again.
//
// Every table is computed at compile time from the field arithmetic.

#include "crypto/cipher/AesCore.h"

#include <immintrin.h>

#if defined(__x86_64__)

#define ZV_SSSE3 __attribute__((target("ssse3")))

namespace zavora::aes {

namespace {

// ---- Field arithmetic, at compile time ----

// GF(16) = GF(2)[y] / (y^4 + y + 1).
constexpr uint8_t mul16(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int n = 0; n < 4; ++n) {
        if ((b >> n) & 1) {
            r ^= a;
        }
        a = static_cast<uint8_t>(a << 1);
        if (a & 0x10) {
            a ^= 0x13;
        }
    }
    return r;
}

constexpr uint8_t inv16(uint8_t a) {
    for (uint8_t b = 1; b < 16; ++b) {
        if (mul16(a, b) == 1) {
            return b;
        }
    }
    return 0;
}

// The AES field GF(2)[x] / (x^8 + x^4 + x^3 + x + 1).
constexpr uint8_t mul256(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int n = 0; n < 8; ++n) {
        if ((b >> n) & 1) {
            r ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return r;
}

// The S-box's linear part: b ^ rotl(b, 1) ^ rotl(b, 2) ^ rotl(b, 3) ^ rotl(b, 4).
constexpr uint8_t affineLinear(uint8_t b) {
    uint8_t r = b;
    uint8_t y = b;
    for (int n = 0; n < 4; ++n) {
        y = static_cast<uint8_t>((y << 1) | (y >> 7));
        r ^= y;
    }
    return r;
}

// L: t^2 + t + L has no root in GF(16).
constexpr uint8_t findLambda() {
    for (uint8_t l = 1; l < 16; ++l) {
        bool root = false;
        for (uint8_t t = 0; t < 16; ++t) {
            root = root || (mul16(t, t) ^ t) == l;
        }
        if (!root) {
            return l;
        }
    }
    return 0;
}

constexpr uint8_t kLambda = findLambda();

// The tower GF(16)[t] / (t^2 + t + L); the byte k t + i is (k << 4) | i.
constexpr uint8_t mulTower(uint8_t x, uint8_t y) {
    const uint8_t a = x >> 4, b = x & 15, c = y >> 4, d = y & 15;
    const uint8_t ac = mul16(a, c);
    const uint8_t hi = ac ^ mul16(a, d) ^ mul16(b, c);
    const uint8_t lo = mul16(ac, kLambda) ^ mul16(b, d);
    return static_cast<uint8_t>((hi << 4) | lo);
}

// A byte map by its images of the low ([0]) and the high ([1]) nibbles.
typedef uint8_t ByteMap[2][16];
// From io ([0]) and jo ([1]) to a byte.
typedef uint8_t PairTable[2][16];

struct Tables {
    alignas(16) ByteMap phi;
    alignas(16) ByteMap psi;
    alignas(16) uint8_t inv[16];     // 1/z in GF(16), 1/0 = infinity
    alignas(16) uint8_t cOverK[16];  // c/k, c/0 = infinity
    // The S-box's linear part in the AES basis; that times 1, 2 and 3 through phi.
    alignas(16) PairTable encLast;
    alignas(16) PairTable encMid[3];
    // The inverse in the AES basis; that times 14, 11, 13 and 9 through psi.
    alignas(16) PairTable decLast;
    alignas(16) PairTable decMid[4];
    // Times 14, 11, 13 and 9 in the AES basis (InvMixColumns of the round keys).
    alignas(16) ByteMap invMix[4];
};

constexpr uint8_t kInfinity = 0x80;
constexpr uint8_t kDecMultipliers[4] = {14, 11, 13, 9};

constexpr Tables makeTables() {
    Tables t{};
    // phi maps x to its image beta, a root of the AES polynomial in the tower.
    uint8_t beta = 0;
    for (int cand = 2; cand < 256 && beta == 0; ++cand) {
        uint8_t p[9] = {1};
        for (int n = 1; n <= 8; ++n) {
            p[n] = mulTower(p[n - 1], static_cast<uint8_t>(cand));
        }
        if ((p[8] ^ p[4] ^ p[3] ^ p[1] ^ p[0]) == 0) {
            beta = static_cast<uint8_t>(cand);
        }
    }
    uint8_t power[8] = {1};
    for (int n = 1; n < 8; ++n) {
        power[n] = mulTower(power[n - 1], beta);
    }
    uint8_t phi[256] = {};
    uint8_t phiInv[256] = {};
    uint8_t linInv[256] = {};
    for (int x = 0; x < 256; ++x) {
        uint8_t r = 0;
        for (int n = 0; n < 8; ++n) {
            if ((x >> n) & 1) {
                r ^= power[n];
            }
        }
        phi[x] = r;
        phiInv[r] = static_cast<uint8_t>(x);
        linInv[affineLinear(static_cast<uint8_t>(x))] = static_cast<uint8_t>(x);
    }
    const uint8_t c = inv16(kLambda);
    for (int z = 0; z < 16; ++z) {
        t.phi[0][z] = phi[z];
        t.phi[1][z] = phi[z << 4];
        t.psi[0][z] = phi[linInv[z]];
        t.psi[1][z] = phi[linInv[z << 4]];
        for (int m = 0; m < 4; ++m) {
            t.invMix[m][0][z] = mul256(kDecMultipliers[m], static_cast<uint8_t>(z));
            t.invMix[m][1][z] = mul256(kDecMultipliers[m], static_cast<uint8_t>(z << 4));
        }
        const uint8_t zi = inv16(static_cast<uint8_t>(z));
        t.inv[z] = z == 0 ? kInfinity : zi;
        t.cOverK[z] = z == 0 ? kInfinity : mul16(c, zi);
        // 1/io contributes (1/io) t + L/io, 1/jo contributes (1/jo) t + (1 + L)/jo.
        const uint8_t from[2] = {phiInv[(zi << 4) | mul16(kLambda, zi)],
                                 phiInv[(zi << 4) | mul16(kLambda ^ 1, zi)]};
        for (int h = 0; h < 2; ++h) {
            const uint8_t s = affineLinear(from[h]);
            t.encLast[h][z] = s;
            for (int m = 0; m < 3; ++m) {
                t.encMid[m][h][z] = phi[mul256(static_cast<uint8_t>(m + 1), s)];
            }
            t.decLast[h][z] = from[h];
            for (int m = 0; m < 4; ++m) {
                t.decMid[m][h][z] = phi[linInv[mul256(kDecMultipliers[m], from[h])]];
            }
        }
    }
    return t;
}

constexpr Tables kT = makeTables();

// ---- Byte moves within the block (byte 4 c + r is row r of column c) ----

struct Shuffles {
    alignas(16) uint8_t shift[4][16];     // ShiftRows, then each column rotated up by 0-3 rows
    alignas(16) uint8_t invShift[4][16];  // the same after InvShiftRows
    alignas(16) uint8_t rotate[4][16];    // each column rotated up by 0-3 rows
    alignas(16) uint8_t byteSwap[16];
};

constexpr Shuffles makeShuffles() {
    Shuffles s{};
    for (int rot = 0; rot < 4; ++rot) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                // Output row r of column c takes row r + rot of the shifted state, which
                // holds row r' of column c + r' (ShiftRows) or c - r' (InvShiftRows).
                const int rr = (r + rot) % 4;
                s.shift[rot][4 * c + r] = static_cast<uint8_t>(4 * ((c + rr) % 4) + rr);
                s.invShift[rot][4 * c + r] = static_cast<uint8_t>(4 * ((c + 4 - rr) % 4) + rr);
                s.rotate[rot][4 * c + r] = static_cast<uint8_t>(4 * c + rr);
            }
        }
    }
    for (int n = 0; n < 16; ++n) {
        s.byteSwap[n] = static_cast<uint8_t>(15 - n);
    }
    return s;
}

constexpr Shuffles kS = makeShuffles();

// ---- Rounds ----

ZV_SSSE3 inline __m128i ld(const uint8_t* t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}

ZV_SSSE3 inline __m128i look(const uint8_t* t, __m128i idx) {
    return _mm_shuffle_epi8(ld(t), idx);
}

// The sum of two tables looked up by io and jo.
ZV_SSSE3 inline __m128i lookPair(const PairTable& t, __m128i io, __m128i jo) {
    return _mm_xor_si128(look(t[0], io), look(t[1], jo));
}

// A byte map on every byte of x.
ZV_SSSE3 inline __m128i mapBytes(const ByteMap& m, __m128i x) {
    const __m128i low = _mm_set1_epi8(0x0F);
    return _mm_xor_si128(look(m[0], _mm_and_si128(x, low)),
                         look(m[1], _mm_and_si128(_mm_srli_epi16(x, 4), low)));
}

// From the state in the tower basis to io and jo.
ZV_SSSE3 inline void invert(__m128i y, __m128i& io, __m128i& jo) {
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i i = _mm_and_si128(y, low);
    const __m128i k = _mm_and_si128(_mm_srli_epi16(y, 4), low);
    const __m128i j = _mm_xor_si128(i, k);
    const __m128i ck = look(kT.cOverK, k);
    const __m128i iak = _mm_xor_si128(look(kT.inv, i), ck);
    const __m128i jak = _mm_xor_si128(look(kT.inv, j), ck);
    io = _mm_xor_si128(look(kT.inv, iak), j);
    jo = _mm_xor_si128(look(kT.inv, jak), i);
}

ZV_SSSE3 inline __m128i loadKey(const uint8_t* rk, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
}

// The sum of two tables looked up by io and jo, with x added to the first: io is ready a
// step before jo, so x (a round key) costs no time.
ZV_SSSE3 inline __m128i lookPairPlus(const PairTable& t, __m128i io, __m128i jo, __m128i x) {
    return _mm_xor_si128(_mm_xor_si128(look(t[0], io), x), look(t[1], jo));
}

// The middle rounds of the encryption, on N states in the basis phi with the first key
// added (keys from makeKeysSsse3, read where they are used: they would not stay in
// registers).
template <int N>
ZV_SSSE3 inline void encryptMiddle(const uint8_t* k, int rounds, __m128i* b) {
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            __m128i io;
            __m128i jo;
            invert(b[n], io, jo);
            // MixColumns of the shifted rows: 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3); the key
            // is kept with InvShiftRows applied, to be added before the rows are shifted.
            const __m128i u = lookPair(kT.encMid[0], io, jo);
            const __m128i m0 = _mm_shuffle_epi8(lookPairPlus(kT.encMid[1], io, jo, loadKey(k, r)),
                                                ld(kS.shift[0]));
            const __m128i m1 = _mm_shuffle_epi8(lookPair(kT.encMid[2], io, jo), ld(kS.shift[1]));
            const __m128i m2 = _mm_xor_si128(_mm_shuffle_epi8(u, ld(kS.shift[2])),
                                             _mm_shuffle_epi8(u, ld(kS.shift[3])));
            b[n] = _mm_xor_si128(_mm_xor_si128(m0, m1), m2);
        }
    }
}

// N blocks into the basis m, with the first key added.
template <int N>
ZV_SSSE3 inline void enter(const ByteMap& m, const uint8_t* k, __m128i* b) {
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        b[n] = _mm_xor_si128(mapBytes(m, b[n]), loadKey(k, 0));
    }
}

// The last round on N states: the bytes of the table t (in the AES basis), their rows
// moved by rows, the last key added.
template <int N>
ZV_SSSE3 inline void leave(const PairTable& t, const uint8_t* rows, const uint8_t* k, int rounds,
                           __m128i* b) {
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        __m128i io;
        __m128i jo;
        invert(b[n], io, jo);
        b[n] = _mm_xor_si128(_mm_shuffle_epi8(lookPair(t, io, jo), ld(rows)), loadKey(k, rounds));
    }
}

// N blocks through every round, interleaved round by round.
template <int N>
ZV_SSSE3 inline void encryptN(const uint8_t* k, int rounds, __m128i* b) {
    enter<N>(kT.phi, k, b);
    encryptMiddle<N>(k, rounds, b);
    leave<N>(kT.encLast, kS.shift[0], k, rounds, b);
}

// The equivalent inverse cipher (keys from makeKeysSsse3, last round first).
template <int N>
ZV_SSSE3 inline void decryptN(const uint8_t* k, int rounds, __m128i* b) {
    enter<N>(kT.psi, k, b);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 4
        for (int n = 0; n < N; ++n) {
            __m128i io;
            __m128i jo;
            invert(b[n], io, jo);
            // InvMixColumns of the shifted rows: 14 a_r + 11 a_(r+1) + 13 a_(r+2) + 9 a_(r+3);
            // the key is kept with ShiftRows applied.
            const __m128i m0 = _mm_shuffle_epi8(
                lookPairPlus(kT.decMid[0], io, jo, loadKey(k, r)), ld(kS.invShift[0]));
            const __m128i m1 =
                _mm_shuffle_epi8(lookPair(kT.decMid[1], io, jo), ld(kS.invShift[1]));
            const __m128i m2 =
                _mm_shuffle_epi8(lookPair(kT.decMid[2], io, jo), ld(kS.invShift[2]));
            const __m128i m3 =
                _mm_shuffle_epi8(lookPair(kT.decMid[3], io, jo), ld(kS.invShift[3]));
            b[n] = _mm_xor_si128(_mm_xor_si128(m0, m1), _mm_xor_si128(m2, m3));
        }
    }
    leave<N>(kT.decLast, kS.invShift[0], k, rounds, b);
}

template <int N, bool Decrypt>
ZV_SSSE3 inline void cryptRun(const uint8_t* k, int rounds, const uint8_t* in, uint8_t* out) {
    __m128i b[N];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        b[n] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * n));
    }
    if (Decrypt) {
        decryptN<N>(k, rounds, b);
    } else {
        encryptN<N>(k, rounds, b);
    }
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * n), b[n]);
    }
}

// Four blocks interleaved keep the shuffle units busy; the rest one at a time.
template <bool Decrypt>
ZV_SSSE3 void blocksSsse3(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                          size_t n) {
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        cryptRun<4, Decrypt>(rk, rounds, in, out);
    }
    for (; n > 0; --n, in += 16, out += 16) {
        cryptRun<1, Decrypt>(rk, rounds, in, out);
    }
}

ZV_SSSE3 void encryptBlocksSsse3(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                 size_t n) {
    blocksSsse3<false>(rk, rounds, in, out, n);
}

ZV_SSSE3 void decryptBlocksSsse3(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                 size_t n) {
    blocksSsse3<true>(rk, rounds, in, out, n);
}

// Key stream of N counter blocks from the byte-reversed counter (whose lane 0 is the
// 32-bit count), XORed over N blocks of input.
template <int N>
ZV_SSSE3 inline void ctrRun(const uint8_t* k, int rounds, __m128i ctrRev, const uint8_t* in,
                            uint8_t* out) {
    const __m128i swap = ld(kS.byteSwap);
    __m128i b[N];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        b[n] = _mm_shuffle_epi8(_mm_add_epi32(ctrRev, _mm_set_epi32(0, 0, 0, n)), swap);
    }
    encryptN<N>(k, rounds, b);
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * n), _mm_xor_si128(d, b[n]));
    }
}

ZV_SSSE3 void ctr32Ssse3(const uint8_t* rk, int rounds, uint8_t counter[16], const uint8_t* in,
                         uint8_t* out, size_t n) {
    const __m128i swap = ld(kS.byteSwap);
    __m128i ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), swap);
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        ctrRun<4>(rk, rounds, ctr, in, out);
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 4));
    }
    for (; n > 0; --n, in += 16, out += 16) {
        ctrRun<1>(rk, rounds, ctr, in, out);
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counter), _mm_shuffle_epi8(ctr, swap));
}

ZV_SSSE3 void cbcEncryptSsse3(const uint8_t* rk, int rounds, uint8_t iv[16], const uint8_t* in,
                              uint8_t* out, size_t n) {
    if (n == 0) {
        return;
    }
    // The chain goes on in the basis phi: the last round gives the ciphertext block twice,
    // through phi for the next block's input and in the AES basis for the output, so the
    // change of basis stays out of the chain. Keys as in encryptN; with InvShiftRows
    // applied to the addend of the next input, as to the keys of the middle rounds.
    const __m128i first = loadKey(rk, 0);
    const __m128i last = loadKey(rk, rounds);
    const __m128i lastPhi = mapBytes(kT.phi, last);
    const __m128i unshift = ld(kS.invShift[0]);
    __m128i b = _mm_xor_si128(
        mapBytes(kT.phi, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)))),
        first);
    __m128i c;
    for (;;) {
        encryptMiddle<1>(rk, rounds, &b);
        __m128i io;
        __m128i jo;
        invert(b, io, jo);
        c = _mm_xor_si128(_mm_shuffle_epi8(lookPair(kT.encLast, io, jo), ld(kS.shift[0])), last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
        if (--n == 0) {
            break;
        }
        in += 16;
        out += 16;
        const __m128i next = _mm_xor_si128(
            _mm_xor_si128(mapBytes(kT.phi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
                          first),
            lastPhi);
        b = _mm_shuffle_epi8(
            lookPairPlus(kT.encMid[0], io, jo, _mm_shuffle_epi8(next, unshift)), ld(kS.shift[0]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

// CBC decryption, four blocks interleaved; the plaintext blocks are stored last
// first, so that in place each ciphertext block is read (as its own input and as
// the next block's chaining value) before its plaintext overwrites it.
template <int N>
ZV_SSSE3 inline void cbcDecryptRun(const uint8_t* k, int rounds, __m128i& chain, const uint8_t* in,
                                   uint8_t* out) {
    __m128i b[N];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
        b[n] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * n));
    }
    decryptN<N>(k, rounds, b);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (N - 1)));
#pragma GCC unroll 4
    for (int n = N - 1; n > 0; --n) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (n - 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * n), _mm_xor_si128(b[n], c));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(b[0], chain));
    chain = next;
}

ZV_SSSE3 void cbcDecryptSsse3(const uint8_t* rk, int rounds, uint8_t iv[16], const uint8_t* in,
                              uint8_t* out, size_t n) {
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; n >= 4; n -= 4, in += 64, out += 64) {
        cbcDecryptRun<4>(rk, rounds, chain, in, out);
    }
    for (; n > 0; --n, in += 16, out += 16) {
        cbcDecryptRun<1>(rk, rounds, chain, in, out);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

// The S-box on each byte of w (the key expansion's SubWord).
ZV_SSSE3 uint32_t subWordSsse3(uint32_t w) {
    __m128i io;
    __m128i jo;
    invert(mapBytes(kT.phi, _mm_cvtsi32_si128(static_cast<int>(w))), io, jo);
    const __m128i s = _mm_xor_si128(lookPair(kT.encLast, io, jo), _mm_set1_epi8(0x63));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// InvMixColumns of a round key: 14 k_r + 11 k_(r+1) + 13 k_(r+2) + 9 k_(r+3).
ZV_SSSE3 inline __m128i invMixColumns(__m128i k) {
    __m128i m = mapBytes(kT.invMix[0], k);
    for (int n = 1; n < 4; ++n) {
        m = _mm_xor_si128(m, _mm_shuffle_epi8(mapBytes(kT.invMix[n], k), ld(kS.rotate[n])));
    }
    return m;
}

// The round keys in the bases the rounds above keep the state in, each with the constant of
// the S-box (63) or of its inverse (63 before the inverse affine map): all but the last
// through phi or psi, the last in the AES basis; those of the middle rounds with their rows
// shifted back.
ZV_SSSE3 void makeKeysSsse3(const uint32_t* words, int rounds, uint8_t* enc, uint8_t* dec) {
    const __m128i c63 = _mm_set1_epi8(0x63);
    const __m128i swap32 = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int r = 0; r <= rounds; ++r) {
        // Round r of the encryption is round rounds - r of the decryption.
        const __m128i e = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * r)), swap32);
        __m128i ek = r == 0 ? e : _mm_xor_si128(e, c63);
        __m128i dk = r == 0 || r == rounds ? e : invMixColumns(e);
        if (r != rounds) {
            ek = mapBytes(kT.phi, ek);
        }
        if (r != 0) {
            dk = mapBytes(kT.psi, _mm_xor_si128(dk, c63));
        }
        // The middle rounds add their keys before their rows are shifted.
        if (r != 0 && r != rounds) {
            ek = _mm_shuffle_epi8(ek, ld(kS.invShift[0]));
            dk = _mm_shuffle_epi8(dk, ld(kS.shift[0]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(enc + 16 * r), ek);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * (rounds - r)), dk);
    }
}

}  // namespace

const Kernels kSsse3 = {"ssse3",         encryptBlocksSsse3, decryptBlocksSsse3, ctr32Ssse3,
                        cbcEncryptSsse3, cbcDecryptSsse3,    subWordSsse3,       makeKeysSsse3};

}  // namespace zavora::aes

#endif
