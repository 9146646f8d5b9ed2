/*
 * Computes MD4 digests of a stream, a byte range or a password. The working state lives in the
 * object: initialize() loads it, update() passes it with transform() to the shared block
 * buffering, and final() pads, compresses the tail and writes the four state words little-endian.
 * digestBytes() and digestDataSource() run on that same state, so calling either discards a
 * message in progress.
 */
#include "crypto/hash/zvMd4.h"

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "core/text/XString.h"
#include "crypto/hash/DigestSourceLoop.h"
#include "crypto/hash/DigestUtil.h"

namespace zavora {

using namespace digestutil;

_zvMd4::_zvMd4() : m_bitCount(0), m_state{}, m_fill(0), m_block{} { initialize(); }

// The chaining state of a keyed message (an HMAC pad block) stands for the key.
_zvMd4::~_zvMd4() {
    os::secureZero(m_state, sizeof m_state);
    os::secureZero(m_block, sizeof m_block);
}

void _zvMd4::initialize() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
    m_fill = 0;
    m_bitCount = 0;
}

// Bitwise choice without a NOT: where x is 1 the result is y, where x is 0 it is z. For x=1, y=0,
// z=1: ((0^1)&1)^1 = 0, which is y.
#define MD4_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD4_G(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD4_R1(a, b, c, d, k, s) a = rotl32(a + MD4_F(b, c, d) + x[k], s);
#define MD4_R2(a, b, c, d, k, s) a = rotl32(a + MD4_G(b, c, d) + x[k] + 0x5a827999u, s);
#define MD4_R3(a, b, c, d, k, s) a = rotl32(a + MD4_H(b, c, d) + x[k] + 0x6ed9eba1u, s);

void _zvMd4::transform(uint32_t* state, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = loadLe32(block + 4 * i);
    }
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    // Each step rewrites one register and the names shift by one place; after four steps they are
    // back where they began, so the same text can loop.
    for (int k = 0; k < 16; k += 4) {
        MD4_R1(a, b, c, d, k, 3)
        MD4_R1(d, a, b, c, k + 1, 7)
        MD4_R1(c, d, a, b, k + 2, 11)
        MD4_R1(b, c, d, a, k + 3, 19)
    }
    // Round 2 takes the message words by column: k=0 uses words 0, 4, 8, 12 and k=1 uses 1, 5, 9,
    // 13.
    for (int k = 0; k < 4; ++k) {
        MD4_R2(a, b, c, d, k, 3)
        MD4_R2(d, a, b, c, k + 4, 5)
        MD4_R2(c, d, a, b, k + 8, 9)
        MD4_R2(b, c, d, a, k + 12, 13)
    }
    // Swapping 1 and 2 gives round 3 its word order: 0, 8, 4, 12, then 2, 10, 6, 14, then 1, 9, 5,
    // 13, then 3, 11, 7, 15.
    static constexpr int kOrder3[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; ++j) {
        int k = kOrder3[j];
        MD4_R3(a, b, c, d, k, 3)
        MD4_R3(d, a, b, c, k + 8, 9)
        MD4_R3(c, d, a, b, k + 4, 11)
        MD4_R3(b, c, d, a, k + 12, 15)
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void _zvMd4::update(const void* data, uint32_t len) {
    blockUpdate(transform, m_state, m_block, m_fill, m_bitCount, static_cast<const uint8_t*>(data),
                len);
}

void _zvMd4::final(uint8_t* out) {
    if (out == nullptr) {
        return;
    }
    blockFinal(transform, m_state, m_block, m_fill, m_bitCount, false);
    storeWordsLe32(out, m_state, 4);
}

void _zvMd4::digestBytes(const void* data, uint32_t len, uint8_t* out) {
    initialize();
    update(data, len);
    final(out);
}

bool _zvMd4::digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                              DataBuffer* copy) {
    if (out == nullptr) {
        return false;
    }
    initialize();
    if (!digestSourceInto(*this, src, pm, log, copy, "MD4 aborted by application")) {
        return false;
    }
    final(out);
    return true;
}

void _zvMd4::ntHashOfString(XString& password, DataBuffer& out) {
    // The UTF-16 form of the password is as secret as the password: it is built in
    // one allocation (the buffer starts empty) and wiped before release.
    DataBuffer utf16;
    if (password.getUtf16Le(false, utf16)) {
        uint8_t* room = out.getAppendPtr(kDigestLen);
        if (room != nullptr) {
            digestBytes(utf16.getData(), utf16.getSize(), room);
            // The size grows after the digest is in place, so out gains either all 16 bytes or
            // none.
            out.addToSize(kDigestLen);
        }
    }
    utf16.secureClear();
}

}  // namespace zavora
