/*
 * Computes RIPEMD digests of 128, 160, 256 and 320 bits. Each compression function loads a 64-byte
 * block as 16 words and runs a left and a right line of rounds over them. The 128- and 160-bit
 * forms merge both lines into one chaining state; the 256- and 320-bit forms keep a state per line
 * and swap words between them. The digest template passes its buffered input to the compression
 * that Variant names for its width. A message takes initialize, then update calls, then final.
 */
#include "crypto/hash/Ripemd.h"

#include <cstring>

#include "core/os/SecureZero.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"

namespace zavora {

using namespace digestutil;

namespace {

// Word order and rotation amounts of the left and right lines (five rounds of 16;
// the 128- and 256-bit variants use the first four).
constexpr uint8_t kRL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                             7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                             3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                             1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                             4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
// Entry j is the message word the right line reads in step j. Each row is a permutation of 0 to
// 15, so a round uses every word once.
constexpr uint8_t kRR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                             6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                             15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                             8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                             12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
// The amounts in both rotation tables lie between 5 and 15, so rotl32 is not asked for a shift of
// 0 or 32.
constexpr uint8_t kSL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                             7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                             11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                             11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                             9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                             9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                             9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                             15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                             8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

constexpr uint32_t kKL[5] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu};
constexpr uint32_t kKR160[5] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};
// The last round of the right line adds zero, which falls on index 3 with four rounds and on index
// 4 with five; the two widths therefore need separate tables.
constexpr uint32_t kKR128[4] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x00000000u};

// The left line takes these functions in rising order and the right line in falling order, so with
// five rounds the right line begins with the default case.
inline uint32_t f(int round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
        case 0:
            return x ^ y ^ z;
        // Picks bit by bit: y where x is 1, z where x is 0. Case 3 does the same with z choosing
        // between x and y.
        case 1:
            return (x & y) | (~x & z);
        case 2:
            return (x | ~y) ^ z;
        case 3:
            return (x & z) | (y & ~z);
        default:
            return x ^ (y | ~z);
    }
}

// Words are read in little-endian order: bytes 01 02 03 04 become 0x04030201.
void loadBlock(uint32_t* x, const uint8_t* block) {
    for (int i = 0; i < 16; ++i) {
        x[i] = loadLe32(block + 4 * i);
    }
}

// One step of a four-word line (RIPEMD-128/256).
inline void step4(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t fv, uint32_t xk,
                  uint32_t k, int s) {
    // fv was computed from the old b, c and d before the call. The words then move one place, and
    // each assignment reads its source before the next one overwrites it.
    uint32_t t = rotl32(a + fv + xk + k, s);
    a = d;
    d = c;
    c = b;
    b = t;
}

// One step of a five-word line (RIPEMD-160/320).
inline void step5(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t fv,
                  uint32_t xk, uint32_t k, int s) {
    // e is added after the rotation, and c turns by 10 bits on its way to d; t must be complete
    // before a and e are replaced.
    uint32_t t = rotl32(a + fv + xk + k, s) + e;
    a = e;
    e = d;
    d = rotl32(c, 10);
    c = b;
    b = t;
}

void compress128(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3];
    uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3];
    for (int j = 0; j < 64; ++j) {
        // The round number is j / 16: step 37 gives r = 2, so the left line uses function 2 and
        // the right line function 3 - 2 = 1.
        int r = j >> 4;
        step4(al, bl, cl, dl, f(r, bl, cl, dl), x[kRL[j]], kKL[r], kSL[j]);
        step4(ar, br, cr, dr, f(3 - r, br, cr, dr), x[kRR[j]], kKR128[r], kSR[j]);
    }
    // Each new word adds an old chaining word and one word from each line, shifted by one place. t
    // holds back the new h[0] because h[3] still needs the old one.
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + ar;
    h[2] = h[3] + al + br;
    h[3] = h[0] + bl + cr;
    h[0] = t;
}

void compress256(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3];
    uint32_t ar = h[4], br = h[5], cr = h[6], dr = h[7];
    for (int j = 0; j < 64; ++j) {
        int r = j >> 4;
        step4(al, bl, cl, dl, f(r, bl, cl, dl), x[kRL[j]], kKL[r], kSL[j]);
        step4(ar, br, cr, dr, f(3 - r, br, cr, dr), x[kRR[j]], kKR128[r], kSR[j]);
        // True at j = 15, 31, 47 and 63, the last step of each round; at 31, r is 1 and bl and br
        // change places.
        if ((j & 15) == 15) {
            // The lines exchange one chaining word after each round: A, B, C, D in turn.
            uint32_t* swapL[4] = {&al, &bl, &cl, &dl};
            uint32_t* swapR[4] = {&ar, &br, &cr, &dr};
            uint32_t tmp = *swapL[r];
            *swapL[r] = *swapR[r];
            *swapR[r] = tmp;
        }
    }
    // Each line is added to its own half of the state, so the swaps are the only place where the
    // lines exchange words.
    h[0] += al;
    h[1] += bl;
    h[2] += cl;
    h[3] += dl;
    h[4] += ar;
    h[5] += br;
    h[6] += cr;
    h[7] += dr;
}

void compress160(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
    for (int j = 0; j < 80; ++j) {
        int r = j >> 4;
        step5(al, bl, cl, dl, el, f(r, bl, cl, dl), x[kRL[j]], kKL[r], kSL[j]);
        step5(ar, br, cr, dr, er, f(4 - r, br, cr, dr), x[kRR[j]], kKR160[r], kSR[j]);
    }
    // The same shifted merge as in compress128, over five words: h[4] is the one that still needs
    // the old h[0].
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

void compress320(uint32_t* h, const uint8_t* block) {
    uint32_t x[16];
    loadBlock(x, block);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    // The right line has its own chaining words h[5] to h[9], where compress160 starts both lines
    // from the same five.
    uint32_t ar = h[5], br = h[6], cr = h[7], dr = h[8], er = h[9];
    for (int j = 0; j < 80; ++j) {
        int r = j >> 4;
        step5(al, bl, cl, dl, el, f(r, bl, cl, dl), x[kRL[j]], kKL[r], kSL[j]);
        step5(ar, br, cr, dr, er, f(4 - r, br, cr, dr), x[kRR[j]], kKR160[r], kSR[j]);
        // The swap also follows the final round: at j = 79, el and er change places before they
        // are added to the state.
        if ((j & 15) == 15) {
            // The lines exchange one chaining word after each round: B, D, A, C, E in turn.
            uint32_t* swapL[5] = {&bl, &dl, &al, &cl, &el};
            uint32_t* swapR[5] = {&br, &dr, &ar, &cr, &er};
            uint32_t tmp = *swapL[r];
            *swapL[r] = *swapR[r];
            *swapR[r] = tmp;
        }
    }
    h[0] += al;
    h[1] += bl;
    h[2] += cl;
    h[3] += dl;
    h[4] += el;
    h[5] += ar;
    h[6] += br;
    h[7] += cr;
    h[8] += dr;
    h[9] += er;
}

// Initial chaining words: 4 and 5 words are one line, 8 and 10 a left and a right line.
void initState(uint32_t* state, uint32_t words) {
    static constexpr uint32_t kLeft[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                          0xc3d2e1f0u};
    static constexpr uint32_t kRight[5] = {0x76543210u, 0xfedcba98u, 0x89abcdefu, 0x01234567u,
                                           0x3c2d1e0fu};
    // With 8 words half is 4, so the fifth entry of both tables goes unused; with 4 or 5 words
    // half equals words and no right line is written.
    uint32_t half = (words == 8 || words == 10) ? words / 2 : words;
    std::memcpy(state, kLeft, half * 4);
    if (half != words) {
        std::memcpy(state + half, kRight, half * 4);
    }
}

// The compression function and the abort message of each width.
template <uint32_t Bits>
struct Variant;
// The primary template has no definition, so a width without a specialization does not compile.
template <>
struct Variant<128> {
    static constexpr auto compress = &compress128;
    static constexpr const char* kAbortMsg = "RIPEMD128 aborted by application";
};
template <>
struct Variant<160> {
    static constexpr auto compress = &compress160;
    static constexpr const char* kAbortMsg = "RIPEMD160 aborted by application";
};
template <>
struct Variant<256> {
    static constexpr auto compress = &compress256;
    static constexpr const char* kAbortMsg = "RIPEMD256 aborted by application";
};
template <>
struct Variant<320> {
    static constexpr auto compress = &compress320;
    static constexpr const char* kAbortMsg = "RIPEMD320 aborted by application";
};

}  // namespace

// Construction leaves the chaining words at zero and not at their initial values, which is why
// initialize has to come before update.
template <uint32_t Bits>
RipemdDigest<Bits>::RipemdDigest() : m_bitCount(0), m_block{}, m_fill(0), m_state{} {}

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
template <uint32_t Bits>
RipemdDigest<Bits>::~RipemdDigest() {
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
}

template <uint32_t Bits>
void RipemdDigest<Bits>::initialize() {
    initState(m_state, kStateWords);
    m_bitCount = 0;
    // The old bytes in m_block can stay, since a fill count of 0 marks none of them as input.
    m_fill = 0;
}

template <uint32_t Bits>
void RipemdDigest<Bits>::update(const void* data, uint32_t len) {
    // The running state is held in the members passed here, so a copied object continues from the
    // same point; PadStateHmac depends on this.
    blockUpdate(Variant<Bits>::compress, m_state, m_block, m_fill, m_bitCount,
                static_cast<const uint8_t*>(data), len);
}

template <uint32_t Bits>
void RipemdDigest<Bits>::final(uint8_t* out) {
    // A null out returns before the padding is applied, so the message can still be continued or
    // finished.
    if (out == nullptr) {
        return;
    }
    // Finishing works on m_state itself, so the next message needs initialize or assignment from a
    // saved copy.
    blockFinal(Variant<Bits>::compress, m_state, m_block, m_fill, m_bitCount, false);
    storeWordsLe32(out, m_state, kStateWords);
}

template <uint32_t Bits>
void RipemdDigest<Bits>::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    initialize();
    update(data, len);
    final(out);
}

template <uint32_t Bits>
bool RipemdDigest<Bits>::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log,
                                          uint8_t* out, DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    initialize();
    // On failure out is not written and the object stays in the middle of a message; the next call
    // recovers because it begins with initialize.
    if (!digestSourceInto(*this, src, pm, log, copy, Variant<Bits>::kAbortMsg)) {
        return false;
    }
    final(out);
    return true;
}

// The member functions are defined in this source file, so each width used elsewhere needs its
// instantiation here to link.
template class RipemdDigest<128>;
template class RipemdDigest<160>;
template class RipemdDigest<256>;
template class RipemdDigest<320>;

}  // namespace zavora
