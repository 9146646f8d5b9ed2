/*
 * Computes SHA-256, SHA-384 and SHA-512, and SHA-1 under bit length 160, behind one object whose
 * m_bitLength picks the path. Lengths up to 256 use 32-bit state and 64-byte blocks, the others
 * 64-bit state and 128-byte blocks. update() derives the fill of m_block from the bit count and
 * absorbs the bytes; final() pads, writes the digest big-endian and resets the object. The
 * one-shot functions funnel through oneShot() with a local object, and the tree hash builds on
 * sha256Bytes(), hashing leaves and then pairs of digests up to one root.
 */
#include "crypto/hash/zvSha2.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/os/SecureZero.h"
#include "crypto/hash/DigestUtil.h"
#include "crypto/hash/ShaCore.h"
#include "crypto/hash/zvSha1.h"

namespace zavora {

using namespace digestutil;
using sha::kK256;

namespace {

constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
constexpr uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
// The upper half of each word equals the matching SHA-256 initial word (0x6a09e667 in the first),
// a quick check when editing either table.
constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};


}  // namespace

// Gives null when memory runs out, because of the nothrow new; otherwise the caller owns the
// object and must delete it.
_zvSha2* _zvSha2::createNewObject(int bitLength) { return new (std::nothrow) _zvSha2(bitLength); }
_zvSha2* _zvSha2::createSha256() { return createNewObject(256); }
_zvSha2* _zvSha2::createSha384() { return createNewObject(384); }
_zvSha2* _zvSha2::createSha512() { return createNewObject(512); }

// An unsupported length silently becomes 256, for example 224, so the other methods need to handle
// just 160, 256, 384 and 512. The length must be set before initialize() runs, as it selects the
// initial values.
_zvSha2::_zvSha2(int bitLength)
    : m_bitLength(bitLength == 160 || bitLength == 384 || bitLength == 512 ? bitLength : 256),
      m_state32{},
      m_count32{},
      m_state64{},
      m_count64(0),
      m_countHigh64(0),
      m_block{} {
    initialize();
}

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
_zvSha2::~_zvSha2() {
    os::secureZero(m_state32, sizeof m_state32);
    os::secureZero(m_state64, sizeof m_state64);
    os::secureZero(m_block, sizeof m_block);
}

// Number of bytes final() writes for this object, and so the room the caller must provide at out.
uint32_t _zvSha2::digestLength() const {
    switch (m_bitLength) {
        case 160:
            return 20;
        case 384:
            return 48;
        case 512:
            return 64;
        default:
            return 32;
    }
}

// Zeroing the counts also empties m_block, since the fill is computed from them and not stored.
// One state array is loaded, the one the chosen length works on; for 160 just its first five words
// are set.
void _zvSha2::initialize() {
    m_count32[0] = 0;
    m_count32[1] = 0;
    m_count64 = 0;
    m_countHigh64 = 0;
    if (m_bitLength == 160) {
        std::memcpy(m_state32, kSha1Init, sizeof kSha1Init);
    } else if (m_bitLength == 256) {
        std::memcpy(m_state32, kSha256Init, sizeof kSha256Init);
    } else if (m_bitLength == 384) {
        std::memcpy(m_state64, kSha384Init, sizeof kSha384Init);
    } else {
        std::memcpy(m_state64, kSha512Init, sizeof kSha512Init);
    }
}

#define S256_S0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define S256_S1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
// The last term is a shift, not a rotation: its low bits are dropped. The same holds for S256_G1
// and the 64-bit pair.
#define S256_G0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define S256_G1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))
// Choice and majority work bit by bit, so the 32-bit and 64-bit rounds share them.
#define SHA_CH(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define SHA_MAJ(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
// Schedule word i (i >= 16) kept in a 16-word ring.
#define S256_W(i) \
    (w[(i)&15] += S256_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S256_G0(w[((i) + 1) & 15]))
// t1 and t2 are taken from the old registers before d and h change. wi must appear once: with
// S256_W it updates the ring, and a second expansion would advance the schedule word twice.
#define S256_ROUND(a, b, c, d, e, f, g, h, i, wi)                         \
    {                                                                     \
        uint32_t t1 = h + S256_S1(e) + SHA_CH(e, f, g) + kK256[i] + (wi); \
        uint32_t t2 = S256_S0(a) + SHA_MAJ(a, b, c);                      \
        d += t1;                                                          \
        h = t1 + t2;                                                      \
    }
// Rewrites d and h in each round and shifts the names by one place; after eight rounds the names
// are back in position. W is passed as a macro name so that one text serves both loaded and
// computed words.
#define S256_EIGHT(i, W)                                    \
    S256_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)) \
    S256_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)) \
    S256_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)) \
    S256_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)) \
    S256_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)) \
    S256_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)) \
    S256_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)) \
    S256_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))
// For rounds 0 to 15, where the ring still holds the block's own words.
#define S_WPLAIN(i) w[(i)&15]

void _zvSha2::transform256(uint32_t* state, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = loadBe32(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The rounds must run in rising order because the ring holds 16 words: round 16 adds to slot 0
    // from slots 14, 9 and 1, and round 17 then works on slot 1.
    S256_EIGHT(0, S_WPLAIN)
    S256_EIGHT(8, S_WPLAIN)
    S256_EIGHT(16, S256_W)
    S256_EIGHT(24, S256_W)
    S256_EIGHT(32, S256_W)
    S256_EIGHT(40, S256_W)
    S256_EIGHT(48, S256_W)
    S256_EIGHT(56, S256_W)
    state[0] += a;
    // The old state is added back, which chains this block to the ones before it.
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#define S512_S0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define S512_S1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
#define S512_G0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define S512_G1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))
// Same ring positions as the 32-bit schedule, on 64-bit words.
#define S512_W(i) \
    (w[(i)&15] += S512_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S512_G0(w[((i) + 1) & 15]))
#define S512_ROUND(a, b, c, d, e, f, g, h, i, wi)                         \
    {                                                                     \
        uint64_t t1 = h + S512_S1(e) + SHA_CH(e, f, g) + sha::kK512[i] + (wi); \
        uint64_t t2 = S512_S0(a) + SHA_MAJ(a, b, c);                      \
        d += t1;                                                          \
        h = t1 + t2;                                                      \
    }
#define S512_EIGHT(i, W)                                    \
    S512_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)) \
    S512_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)) \
    S512_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)) \
    S512_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)) \
    S512_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)) \
    S512_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)) \
    S512_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)) \
    S512_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

// Same structure as transform256() with 64-bit words, a 128-byte block and 80 rounds in ten groups
// of eight instead of 64 in eight.
void _zvSha2::transform512(uint64_t* state, const uint8_t* block) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = loadBe64(block + 8 * i);
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    S512_EIGHT(0, S_WPLAIN)
    S512_EIGHT(8, S_WPLAIN)
    S512_EIGHT(16, S512_W)
    S512_EIGHT(24, S512_W)
    S512_EIGHT(32, S512_W)
    S512_EIGHT(40, S512_W)
    S512_EIGHT(48, S512_W)
    S512_EIGHT(56, S512_W)
    S512_EIGHT(64, S512_W)
    S512_EIGHT(72, S512_W)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void _zvSha2::update(const void* data, uint32_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (m_bitLength <= 256) {
        // Bytes already waiting in m_block, which has to be read before the count grows. After 69
        // bytes the count is 552 bits, and (552 >> 3) & 63 = 5.
        uint32_t have = (m_count32[0] >> 3) & 63;
        uint32_t lowBits = len << 3;
        m_count32[0] += lowBits;
        // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
        // word.
        if (m_count32[0] < lowBits) {
            ++m_count32[1];
        }
        // The top three bits of len were lost in the shift by 3 and belong to the high word. For
        // len = 0x20000001 lowBits is 8 and this adds 1, together 2^32 + 8 bits.
        m_count32[1] += len >> 29;
        const sha::CompressFn xform =
            (m_bitLength == 160) ? sha::sha1Compress() : sha::sha256Compress();
        absorbBlocks<64>(xform, m_state32, m_block, have, p, len);
    } else {
        uint32_t have = static_cast<uint32_t>((m_count64 >> 3) & 127);
        // Widened before the shift: 0x20000000 bytes would otherwise shift to 0 instead of 2^32
        // bits.
        m_count64 += static_cast<uint64_t>(len) << 3;
        absorbBlocks<128>(sha::sha512Compress(), m_state64, m_block, have, p, len);
    }
}

void _zvSha2::final(uint8_t* out) {
    // A null out returns before padding and reset, so the message in progress stays as it was and
    // can go on.
    if (out == nullptr) {
        return;
    }
    if (m_bitLength <= 256) {
        const sha::CompressFn xform =
            (m_bitLength == 160) ? sha::sha1Compress() : sha::sha256Compress();
        uint32_t have = (m_count32[0] >> 3) & 63;
        // The fill is at most 63, so there is room for the marker byte in the current block.
        m_block[have++] = 0x80;
        // The last 8 bytes are reserved for the bit length. A fill of 55 becomes 56 with the
        // marker and fits in one block; a fill of 56 becomes 57, so the block is zero-filled and
        // compressed, and the length goes into a second one.
        if (have > 56) {
            std::memset(m_block + have, 0, 64 - have);
            xform(m_state32, m_block, 1);
            have = 0;
        }
        std::memset(m_block + have, 0, 56 - have);
        // High word first, so that the two words form one big-endian 64-bit count.
        storeBe32(m_block + 56, m_count32[1]);
        storeBe32(m_block + 60, m_count32[0]);
        xform(m_state32, m_block, 1);
        uint32_t words = (m_bitLength == 160) ? 5 : 8;
        for (uint32_t i = 0; i < words; ++i) {
            storeBe32(out + 4 * i, m_state32[i]);
        }
    } else {
        uint32_t have = static_cast<uint32_t>((m_count64 >> 3) & 127);
        m_block[have++] = 0x80;
        // The length field takes 16 bytes here, which moves the limit: a fill of 111 still fits in
        // one block, 112 needs a second.
        if (have > 112) {
            std::memset(m_block + have, 0, 128 - have);
            sha::sha512Compress()(m_state64, m_block, 1);
            have = 0;
        }
        std::memset(m_block + have, 0, 112 - have);
        storeBe64(m_block + 112, m_countHigh64);
        storeBe64(m_block + 120, m_count64);
        sha::sha512Compress()(m_state64, m_block, 1);
        // SHA-384 runs on all eight words but outputs the first six, 48 bytes.
        uint32_t words = (m_bitLength == 384) ? 6 : 8;
        for (uint32_t i = 0; i < words; ++i) {
            storeBe64(out + 8 * i, m_state64[i]);
        }
    }
    // Makes the object ready for the next message and replaces the finished state, so callers need
    // no initialize() between messages.
    initialize();
}

bool _zvSha2::oneShot(int bits, const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                      uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    // A local object: the one-shot digests need no heap memory.
    _zvSha2 sha(bits);
    // The constructor has already initialised the object. A count of 0 gives the digest of the
    // empty message.
    for (uint32_t i = 0; i < count; ++i) {
        sha.update(data[i], lengths[i]);
    }
    sha.final(out);
    return true;
}

bool _zvSha2::sha256Bytes(const void* data, uint32_t len, uint8_t* out) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The addresses of p and len serve as arrays of one element, so a single range takes the same
    // path as a list of pieces.
    return oneShot(256, &p, &len, 1, out);
}
bool _zvSha2::sha384Bytes(const void* data, uint32_t len, uint8_t* out) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return oneShot(384, &p, &len, 1, out);
}
bool _zvSha2::sha512Bytes(const void* data, uint32_t len, uint8_t* out) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return oneShot(512, &p, &len, 1, out);
}
bool _zvSha2::sha256Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                           uint8_t* out) {
    return oneShot(256, data, lengths, count, out);
}
bool _zvSha2::sha384Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                           uint8_t* out) {
    return oneShot(384, data, lengths, count, out);
}
bool _zvSha2::sha512Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                           uint8_t* out) {
    return oneShot(512, data, lengths, count, out);
}

bool _zvSha2::treeHashBytes(const void* data, uint32_t len, uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    if (data == nullptr) {
        len = 0;
    }
    // A single leaf is its own root: the result is the plain SHA-256 of the data, with no
    // combining and no allocation. Empty input ends here too.
    if (len <= kTreeLeafSize) {
        return sha256Bytes(data, len, out);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Rounds up without adding to len, which could overflow: two and a half leaves give 2 + 1 = 3.
    uint32_t leaves = len / kTreeLeafSize + ((len % kTreeLeafSize) != 0 ? 1 : 0);
    uint8_t* list = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(leaves) * 32));
    if (list == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < leaves; ++i) {
        uint32_t off = i * kTreeLeafSize;
        // The last leaf may be short and is hashed at its real length, without padding to the leaf
        // size.
        uint32_t n = len - off < kTreeLeafSize ? len - off : kTreeLeafSize;
        sha256Bytes(p + off, n, list + 32 * i);
    }
    // False when the second allocation fails; the list is freed either way.
    bool ok = treeHashCombine(list, leaves * 32, out);
    std::free(list);
    return ok;
}

bool _zvSha2::treeHashCombine(const uint8_t* list, uint32_t len, uint8_t* out) {
    // The list must be a whole, non-zero number of 32-byte digests.
    if (out == nullptr || list == nullptr || len == 0 || len % 32 != 0) {
        return false;
    }
    uint32_t n = len / 32;
    uint8_t* work = static_cast<uint8_t*>(std::malloc(len));
    if (work == nullptr) {
        return false;
    }
    // The levels are reduced in a copy, so the caller's list stays unchanged.
    std::memcpy(work, list, len);
    // Each level replaces pairs in place: digest j of the next level lands on slot j,
    // which is never ahead of the pair being read (2j and 2j+1).
    while (n > 1) {
        uint32_t next = 0;
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            // The digest goes to a separate buffer first because slot j can be part of the pair
            // being hashed, as slot 0 is for the first pair.
            uint8_t pair[32];
            sha256Bytes(work + 32 * i, 64, pair);
            std::memcpy(work + 32 * next, pair, 32);
            ++next;
        }
        // A digest without a partner moves up unhashed. With five digests the levels hold 5, 3, 2
        // and 1: first 0+1 and 2+3 go to slots 0 and 1, and digest 4 moves to slot 2.
        if (n % 2 != 0) {
            std::memmove(work + 32 * next, work + 32 * (n - 1), 32);
            ++next;
        }
        n = next;
    }
    // A list of one digest skips the loop and comes out unchanged.
    std::memcpy(out, work, 32);
    std::free(work);
    return true;
}

}  // namespace zavora
