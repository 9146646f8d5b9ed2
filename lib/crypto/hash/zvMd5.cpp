/*
 * Computes MD5 digests of streams, byte ranges, strings, buffers and lists of pieces. All entry
 * points meet in initialize(), update() and final(): update() hands the bytes and the object's
 * state to the shared block buffering, which calls transform() for full 64-byte blocks, and
 * final() pads, compresses what is left and writes the four state words little-endian. The digest
 * functions use the object's own state rather than a local one, so they discard a message in
 * progress, and one object cannot serve two threads at once.
 */
#include "crypto/hash/zvMd5.h"

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"

namespace zavora {

using namespace digestutil;

_zvMd5::_zvMd5() : m_bitCount(0), m_state{}, m_fill(0), m_block{} { initialize(); }

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
_zvMd5::~_zvMd5() {
    // Besides the chaining words, m_block can still hold message bytes that were waiting for a
    // full block, so both are wiped.
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
}

// m_block is not cleared: with m_fill at 0 its old bytes count as unused and are overwritten by
// the next message.
void _zvMd5::initialize() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
    m_fill = 0;
    m_bitCount = 0;
}

// Each step is a chain through b, the word the step before made: the message word
// and constant are added to a first, away from that chain, and G's two halves
// (which have no bit in common) are added one by one, so that only (b & d)
// waits for b.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to several statements without braces, so it must not be the body of an unbraced if or
// loop. The first register argument is the one rewritten; b is added after the rotation and must
// still hold the previous step's result.
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
    a += (xk) + (t);                      \
    a += f(b, c, d);                      \
    a = rotl32(a, s) + (b);
// Here d chooses: where its bit is 1 the result takes b, where it is 0 it takes c. With b=1, c=0,
// d=1 the two halves add 0 and 1, and no carry can arise between them.
#define MD5_STEP_G(a, b, c, d, xk, s, t) \
    a += (xk) + (t);                     \
    a += (c) & ~(d);                     \
    a += (b) & (d);                      \
    a = rotl32(a, s) + (b);

void _zvMd5::transform(uint32_t* state, const uint8_t* block) {
    uint32_t x[16];
    // Words are little-endian whatever the host's byte order: bytes 01 02 03 04 load as
    // 0x04030201.
    for (int i = 0; i < 16; ++i) {
        x[i] = loadLe32(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];

    // The register names move one place per step (a, d, c, b are rewritten in turn), so no values
    // need to be shuffled. Each round of 16 steps reads every message word once in its own order:
    // round 1 in sequence, round 2 from word 1 in strides of 5 (1, 6, 11, 0), round 3 from word 5
    // in strides of 3 (5, 8, 11, 14), round 4 from word 0 in strides of 7 (0, 7, 14, 5), all
    // modulo 16. A mistyped index or constant still compiles and changes the digests.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478u)
    MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756u)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070dbu)
    MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceeeu)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0fafu)
    MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62au)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613u)
    MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501u)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8u)
    MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7afu)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1u)
    MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7beu)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122u)
    MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193u)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438eu)
    MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821u)

    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562u)
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340u)
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51u)
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aau)
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105du)
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453u)
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681u)
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u)
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6u)
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6u)
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87u)
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14edu)
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905u)
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8u)
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9u)
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8au)

    MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942u)
    MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681u)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122u)
    MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380cu)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44u)
    MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9u)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60u)
    MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70u)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6u)
    MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fau)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085u)
    MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05u)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039u)
    MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5u)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8u)
    MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665u)

    MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244u)
    MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97u)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7u)
    MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039u)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3u)
    MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92u)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47du)
    MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1u)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4fu)
    MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0u)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314u)
    MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1u)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82u)
    MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235u)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bbu)
    MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391u)

    state[0] += a;
    // Adding the old state to the result chains the blocks together and keeps the compression from
    // simply being run backwards; the sums wrap modulo 2^32.
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void _zvMd5::update(const void* data, uint32_t len) {
    blockUpdate(transform, m_state, m_block, m_fill, m_bitCount, static_cast<const uint8_t*>(data),
                len);
}

void _zvMd5::final(uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    blockFinal(transform, m_state, m_block, m_fill, m_bitCount, false);
    // m_state now holds the finished digest and is not reset here, so further update() calls would
    // continue from it.
    storeWordsLe32(out, m_state, 4);
}

void _zvMd5::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    initialize();
    update(data, len);
    final(out);
}

void _zvMd5::digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                          uint8_t* out) {
    initialize();
    // Piece boundaries leave no trace: "ab" then "c" gives the digest of "abc". With count 0
    // neither array is read and the result is the digest of the empty message.
    for (uint32_t i = 0; i < count; ++i) {
        update(data[i], lengths[i]);
    }
    final(out);
}

void _zvMd5::digestString(const StringBuffer& s, uint8_t* out) {
    digestBytes(s.getString(), s.getSize(), out);
}

void _zvMd5::digestDataBuffer(const DataBuffer& b, uint8_t* out) {
    digestBytes(b.getData(), b.getSize(), out);
}

void _zvMd5::digestBufferSet(const _zvBufferSet& set, uint8_t* out) {
    digestPieces(set.data, set.lengths, bufferSetCount(set), out);
}

bool _zvMd5::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                              DataBuffer* copy) {
    // Checked before the source is read, so a call that has nowhere to put the digest consumes no
    // input.
    if (out == nullptr) {
        return false;
    }
    initialize();
    // On failure the object keeps a half-absorbed message; initialize() must come before any
    // direct update().
    if (!digestSourceInto(*this, src, pm, log, copy, "Digest MD5 aborted by application")) {
        return false;
    }
    final(out);
    return true;
}

}  // namespace zavora
