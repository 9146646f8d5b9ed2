#include "crypto/cipher/zvPoly1305.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

constexpr uint32_t kMask26 = 0x3ffffff;

}  // namespace

_zvPoly1305::_zvPoly1305() : m_key{}, m_block{}, m_h{}, m_r{}, m_r5{}, m_buf{}, m_bufLen(0) {}

_zvPoly1305::~_zvPoly1305() { wipe(); }

void _zvPoly1305::wipe() {
    os::secureZero(m_key, sizeof(m_key));
    os::secureZero(m_block, sizeof(m_block));
    os::secureZero(m_h, sizeof(m_h));
    os::secureZero(m_r, sizeof(m_r));
    os::secureZero(m_r5, sizeof(m_r5));
    os::secureZero(m_buf, sizeof(m_buf));
    m_bufLen = 0;
}

bool _zvPoly1305::init(const uint8_t* key) {
    if (key == nullptr) {
        return false;
    }
    std::memcpy(m_key, key, 32);
    // r as five 26-bit limbs, clamped as RFC 8439 section 2.5.1 prescribes:
    // the top four bits of bytes 3, 7, 11 and 15 and the low two bits of bytes
    // 4, 8 and 12 are cleared.
    m_r[0] = loadLe32(m_key) & 0x3ffffff;
    m_r[1] = (loadLe32(m_key + 3) >> 2) & 0x3ffff03;
    m_r[2] = (loadLe32(m_key + 6) >> 4) & 0x3ffc0ff;
    m_r[3] = (loadLe32(m_key + 9) >> 6) & 0x3f03fff;
    m_r[4] = (loadLe32(m_key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i) {
        m_r5[i] = m_r[i + 1] * 5;
    }
    std::memset(m_h, 0, sizeof(m_h));
    m_bufLen = 0;
    return true;
}

// h = (h + block + hibit * 2^128) * r mod 2^130 - 5. Limb i of a product
// collects the terms of weight 2^(26 i); a term of weight 2^(130 + 26 k)
// wraps to limb k multiplied by 5, which the precomputed 5 * r carries.
void _zvPoly1305::absorb(const uint8_t* block, uint32_t hibit) {
    for (int i = 0; i < 4; ++i) {
        m_block[i] = loadLe32(block + 4 * i);
    }
    uint32_t h0 = m_h[0] + (m_block[0] & kMask26);
    uint32_t h1 = m_h[1] + (((m_block[0] >> 26) | (m_block[1] << 6)) & kMask26);
    uint32_t h2 = m_h[2] + (((m_block[1] >> 20) | (m_block[2] << 12)) & kMask26);
    uint32_t h3 = m_h[3] + (((m_block[2] >> 14) | (m_block[3] << 18)) & kMask26);
    uint32_t h4 = m_h[4] + ((m_block[3] >> 8) | hibit);

    const uint64_t r0 = m_r[0], r1 = m_r[1], r2 = m_r[2], r3 = m_r[3], r4 = m_r[4];
    const uint64_t s1 = m_r5[0], s2 = m_r5[1], s3 = m_r5[2], s4 = m_r5[3];
    uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;

    // One carry pass leaves every limb below 2^26 except limb 1, which may
    // exceed it slightly; the next block's sums stay far from overflow.
    d1 += d0 >> 26;
    h0 = static_cast<uint32_t>(d0) & kMask26;
    d2 += d1 >> 26;
    h1 = static_cast<uint32_t>(d1) & kMask26;
    d3 += d2 >> 26;
    h2 = static_cast<uint32_t>(d2) & kMask26;
    d4 += d3 >> 26;
    h3 = static_cast<uint32_t>(d3) & kMask26;
    uint64_t c = d4 >> 26;
    h4 = static_cast<uint32_t>(d4) & kMask26;
    uint64_t t = h0 + c * 5;
    h0 = static_cast<uint32_t>(t) & kMask26;
    h1 += static_cast<uint32_t>(t >> 26);

    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
    m_h[3] = h3;
    m_h[4] = h4;
}

bool _zvPoly1305::blocks(bool final, const uint8_t* data, uint32_t len) {
    const uint32_t hibit = final ? 0 : (1u << 24);
    while (len >= 16) {
        absorb(data, hibit);
        data += 16;
        len -= 16;
    }
    if (len > 0) {
        std::memcpy(m_buf, data, len);
        m_bufLen = len;
    }
    return true;
}

bool _zvPoly1305::update(const uint8_t* data, uint32_t len) {
    if (data == nullptr || len == 0) {
        return true;
    }
    if (m_bufLen > 0) {
        uint32_t take = 16 - m_bufLen;
        if (take > len) {
            take = len;
        }
        std::memcpy(m_buf + m_bufLen, data, take);
        m_bufLen += take;
        data += take;
        len -= take;
        if (m_bufLen < 16) {
            return true;
        }
        absorb(m_buf, 1u << 24);
        m_bufLen = 0;
    }
    return blocks(false, data, len);
}

bool _zvPoly1305::finish(uint8_t* out) {
    if (out == nullptr) {
        return false;
    }
    if (m_bufLen > 0) {
        // The last partial block carries its 2^(8 n) term as the byte 0x01.
        m_buf[m_bufLen] = 1;
        std::memset(m_buf + m_bufLen + 1, 0, 15 - m_bufLen);
        absorb(m_buf, 0);
        m_bufLen = 0;
    }

    // Two carry passes: after the first every limb but h0 is below 2^26 and
    // h0 exceeds it by at most a few; the second leaves h0 to h3 below 2^26
    // and h4 at most 2^26, which happens only for h >= 2^130 > p, where the
    // selection below takes g.
    uint32_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], h3 = m_h[3], h4 = m_h[4];
    uint32_t c = h0 >> 26;
    h0 &= kMask26;
    h1 += c;
    c = h1 >> 26;
    h1 &= kMask26;
    h2 += c;
    c = h2 >> 26;
    h2 &= kMask26;
    h3 += c;
    c = h3 >> 26;
    h3 &= kMask26;
    h4 += c;
    c = h4 >> 26;
    h4 &= kMask26;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= kMask26;
    h1 += c;
    c = h1 >> 26;
    h1 &= kMask26;
    h2 += c;
    c = h2 >> 26;
    h2 &= kMask26;
    h3 += c;
    c = h3 >> 26;
    h3 &= kMask26;
    h4 += c;

    // g = h + 5 - 2^130; take g when it does not underflow (h >= p).
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= kMask26;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= kMask26;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= kMask26;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= kMask26;
    uint32_t g4 = h4 + c - (1u << 26);
    // All ones when g4 did not underflow (its top bit clear).
    uint32_t useG = (g4 >> 31) - 1;
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG);
    h3 = (h3 & ~useG) | (g3 & useG);
    h4 = (h4 & ~useG) | (g4 & useG);

    // h mod 2^128 as four 32-bit words, plus s.
    uint32_t w0 = h0 | (h1 << 26);
    uint32_t w1 = (h1 >> 6) | (h2 << 20);
    uint32_t w2 = (h2 >> 12) | (h3 << 14);
    uint32_t w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = static_cast<uint64_t>(w0) + loadLe32(m_key + 16);
    storeLe32(out, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w1) + loadLe32(m_key + 20) + (f >> 32);
    storeLe32(out + 4, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w2) + loadLe32(m_key + 24) + (f >> 32);
    storeLe32(out + 8, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>(w3) + loadLe32(m_key + 28) + (f >> 32);
    storeLe32(out + 12, static_cast<uint32_t>(f));

    wipe();
    return true;
}

}  // namespace zavora
