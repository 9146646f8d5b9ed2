/*
 * Computes SHA-1 digests, streaming through an object or in one static call. update() and final()
 * share m_state, m_block and the counters, and compress through the function that
 * sha::sha1Compress() returns; transform() is the portable block step offered to callers. The
 * static functions build a local object, run initialize(), update() and final() on it, and leave
 * its destructor to wipe the state, so they share nothing between calls.
 */
#include "crypto/hash/zvSha1.h"

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"
#include "crypto/hash/ShaCore.h"

namespace zavora {

using namespace digestutil;

// The state starts at zero, not at SHA-1's initial values, so skipping initialize() gives a wrong
// digest without any error.
_zvSha1::_zvSha1() : m_bitCount(0), m_state{0, 0, 0, 0, 0}, m_fill(0), m_block{} {}

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
_zvSha1::~_zvSha1() {
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
}

void _zvSha1::initialize() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
    m_state[4] = 0xc3d2e1f0u;
    m_fill = 0;
    m_bitCount = 0;
}

// The message schedule is kept as a 16-word ring; each macro is one step.
#define SHA1_W(i) \
    (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Takes c where b is 1 and d where b is 0, with one operation fewer than the form that needs ~b.
#define SHA1_F1(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: b=1, c=0, d=1 gives 0 | (1 & 1) = 1.
#define SHA1_F3(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
#define SHA1_R0(a, b, c, d, e, i)                              \
    e += SHA1_F1(b, c, d) + w[i] + 0x5a827999u + rotl32(a, 5); \
    b = rotl32(b, 30);
// From step 16 on, SHA1_W overwrites the oldest ring slot: step 16 mixes slots 13, 8, 2 and 0 and
// stores into slot 0. The word therefore has to be expanded once per step and in rising order.
#define SHA1_R1(a, b, c, d, e, i)                                   \
    e += SHA1_F1(b, c, d) + SHA1_W(i) + 0x5a827999u + rotl32(a, 5); \
    b = rotl32(b, 30);
#define SHA1_R2(a, b, c, d, e, i)                                   \
    e += SHA1_F2(b, c, d) + SHA1_W(i) + 0x6ed9eba1u + rotl32(a, 5); \
    b = rotl32(b, 30);
#define SHA1_R3(a, b, c, d, e, i)                                   \
    e += SHA1_F3(b, c, d) + SHA1_W(i) + 0x8f1bbcdcu + rotl32(a, 5); \
    b = rotl32(b, 30);
#define SHA1_R4(a, b, c, d, e, i)                                   \
    e += SHA1_F2(b, c, d) + SHA1_W(i) + 0xca62c1d6u + rotl32(a, 5); \
    b = rotl32(b, 30);
// Five steps bring the register names back to their starting places, so groups can follow one
// another unchanged.
#define SHA1_FIVE(R, i)       \
    R(a, b, c, d, e, (i) + 0) \
    R(e, a, b, c, d, (i) + 1) \
    R(d, e, a, b, c, (i) + 2) \
    R(c, d, e, a, b, (i) + 3) \
    R(b, c, d, e, a, (i) + 4)

void _zvSha1::transform(uint32_t* state, const uint8_t* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        // SHA-1 reads its words big-endian: bytes 01 02 03 04 load as 0x01020304.
        w[i] = loadBe32(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    // Steps 15 to 19 are written out because the change from loaded to computed words falls inside
    // that group of five: step 15 still reads w[15], step 16 is the first to compute its word.
    SHA1_FIVE(SHA1_R0, 0)
    SHA1_FIVE(SHA1_R0, 5)
    SHA1_FIVE(SHA1_R0, 10)
    SHA1_R0(a, b, c, d, e, 15)
    SHA1_R1(e, a, b, c, d, 16)
    SHA1_R1(d, e, a, b, c, 17)
    SHA1_R1(c, d, e, a, b, 18)
    SHA1_R1(b, c, d, e, a, 19)
    SHA1_FIVE(SHA1_R2, 20)
    SHA1_FIVE(SHA1_R2, 25)
    SHA1_FIVE(SHA1_R2, 30)
    SHA1_FIVE(SHA1_R2, 35)
    SHA1_FIVE(SHA1_R3, 40)
    SHA1_FIVE(SHA1_R3, 45)
    SHA1_FIVE(SHA1_R3, 50)
    SHA1_FIVE(SHA1_R3, 55)
    SHA1_FIVE(SHA1_R4, 60)
    SHA1_FIVE(SHA1_R4, 65)
    SHA1_FIVE(SHA1_R4, 70)
    SHA1_FIVE(SHA1_R4, 75)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void _zvSha1::update(const void* data, uint32_t len) {
    blockUpdate(sha::sha1Compress(), m_state, m_block, m_fill, m_bitCount, static_cast<const uint8_t*>(data),
                len);
}

void _zvSha1::final(uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    blockFinal(sha::sha1Compress(), m_state, m_block, m_fill, m_bitCount, true);
    storeWordsBe32(out, m_state, 5);
}

void _zvSha1::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    // Returns before any hashing, since there is nowhere to put the result.
    if (out == nullptr) {
        return;
    }
    _zvSha1 sha;
    sha.initialize();
    sha.update(data, len);
    sha.final(out);
}

void _zvSha1::digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                           uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    _zvSha1 sha;
    sha.initialize();
    for (uint32_t i = 0; i < count; ++i) {
        sha.update(data[i], lengths[i]);
    }
    sha.final(out);
}

void _zvSha1::digestDataBuffer(const DataBuffer& in, DataBuffer& out) {
    uint8_t digest[kDigestLen];
    // The hash is complete before the output is touched, so the same buffer may be passed as input
    // and output; its digest then follows its old contents.
    digestBytes(in.getData(), in.getSize(), digest);
    (void)out.append(digest, kDigestLen);
}

void _zvSha1::digestBufferSet(const _zvBufferSet& set, uint8_t* out) {
    digestPieces(set.data, set.lengths, bufferSetCount(set), out);
}

bool _zvSha1::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                               DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    _zvSha1 sha;
    sha.initialize();
    if (!digestSourceInto(sha, src, pm, log, copy, "Digest SHA1 aborted by application")) {
        return false;
    }
    sha.final(out);
    return true;
}

}  // namespace zavora
