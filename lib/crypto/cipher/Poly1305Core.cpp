#include "crypto/cipher/Poly1305Core.h"

#include "core/base/ByteOrder.h"
#include "core/os/CpuFeatures.h"

namespace zavora::poly1305 {

namespace {

constexpr uint32_t kMask26 = 0x3ffffff;

// (h0..h4) * r mod p with s = 5 * r1..r4. Limb i of the product collects
// the terms of weight 2^(26 i); a term of weight 2^(130 + 26 k) wraps to
// limb k multiplied by 5, which s carries. One carry pass leaves every limb
// below 2^26 except limb 1, which may exceed it by a little.
inline void mulReduce(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3, uint64_t h4,
                      const Limbs& r, const uint32_t s[4], Limbs& out) {
    const uint64_t r0 = r.v[0], r1 = r.v[1], r2 = r.v[2], r3 = r.v[3], r4 = r.v[4];
    const uint64_t s1 = s[0], s2 = s[1], s3 = s[2], s4 = s[3];
    uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    uint64_t t = (d0 & kMask26) + (d4 >> 26) * 5;
    out.v[0] = static_cast<uint32_t>(t) & kMask26;
    out.v[1] = (static_cast<uint32_t>(d1) & kMask26) + static_cast<uint32_t>(t >> 26);
    out.v[2] = static_cast<uint32_t>(d2) & kMask26;
    out.v[3] = static_cast<uint32_t>(d3) & kMask26;
    out.v[4] = static_cast<uint32_t>(d4) & kMask26;
}

inline void timesFive(const Limbs& r, uint32_t s[4]) {
    for (int i = 0; i < 4; ++i) {
        s[i] = r.v[i + 1] * 5;
    }
}

// The kernel table: what is built in, and what this processor can run
// (read directly, whatever ZAVORA_CPU says).
const Kernel* table(size_t* count) {
#if defined(__x86_64__)
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
    static const Kernel all[] = {
        {"avx2", powersOf, blocksAvx2, 4, cpu.avx2},
        {"avx512vl", powersOf, blocksAvx512vl, 4, cpu.avx512},
        {"avx512ifma", prepareIfma, blocksIfma, 8, cpu.avx512ifma},
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
#else
    *count = 0;
    return nullptr;
#endif
}

// The widest step the process may use (none under ZAVORA_CPU=portable, when
// every feature reads as absent).
const Kernel* selectWide() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    size_t count = 0;
    const Kernel* all = table(&count);
    if (cpu.avx512ifma) {
        return &all[2];
    }
    if (cpu.avx512) {
        return &all[1];
    }
    if (cpu.avx2) {
        return &all[0];
    }
#endif
    return nullptr;
}

}  // namespace

Limbs loadR(const uint8_t* key) {
    Limbs r;
    r.v[0] = loadLe32(key) & 0x3ffffff;
    r.v[1] = (loadLe32(key + 3) >> 2) & 0x3ffff03;
    r.v[2] = (loadLe32(key + 6) >> 4) & 0x3ffc0ff;
    r.v[3] = (loadLe32(key + 9) >> 6) & 0x3f03fff;
    r.v[4] = (loadLe32(key + 12) >> 8) & 0x00fffff;
    return r;
}

Limbs multiply(const Limbs& a, const Limbs& b) {
    uint32_t s[4];
    timesFive(b, s);
    Limbs out;
    mulReduce(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4], b, s, out);
    return out;
}

void blocksPortable(Limbs& h, const Limbs& r, const uint8_t* data, size_t nblocks, uint32_t hibit) {
    uint32_t s[4];
    timesFive(r, s);
    const uint32_t top = hibit != 0 ? (1u << 24) : 0;
    for (size_t b = 0; b < nblocks; ++b, data += 16) {
        const uint32_t w0 = loadLe32(data), w1 = loadLe32(data + 4);
        const uint32_t w2 = loadLe32(data + 8), w3 = loadLe32(data + 12);
        mulReduce(h.v[0] + (w0 & kMask26), h.v[1] + (((w0 >> 26) | (w1 << 6)) & kMask26),
                  h.v[2] + (((w1 >> 20) | (w2 << 12)) & kMask26),
                  h.v[3] + (((w2 >> 14) | (w3 << 18)) & kMask26), h.v[4] + ((w3 >> 8) | top), r, s,
                  h);
    }
}

void finish(const Limbs& hin, const uint8_t* s, uint8_t* tag) {
    // Two carry passes: after the first every limb but h0 is below 2^26 and
    // h0 exceeds it by a little; the second leaves h0 to h3 below 2^26 and
    // h4 at most 2^26, which happens only for h >= 2^130 > p, where the
    // selection below takes g.
    uint32_t h0 = hin.v[0], h1 = hin.v[1], h2 = hin.v[2], h3 = hin.v[3], h4 = hin.v[4];
    for (int pass = 0; pass < 2; ++pass) {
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
        if (pass == 0) {
            c = h4 >> 26;
            h4 &= kMask26;
            h0 += c * 5;
        }
    }

    // g = h + 5 - 2^130; take g when it does not underflow (h >= p).
    uint32_t g0 = h0 + 5;
    uint32_t c = g0 >> 26;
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
    // All ones when g4 did not underflow (its top bit clear): a mask, so the
    // choice takes no branch on the secret value.
    uint32_t useG = (g4 >> 31) - 1;
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG);
    h3 = (h3 & ~useG) | (g3 & useG);
    h4 = (h4 & ~useG) | (g4 & useG);

    // h mod 2^128 as four 32-bit words, plus s.
    uint64_t f = static_cast<uint64_t>(h0 | (h1 << 26)) + loadLe32(s);
    storeLe32(tag, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>((h1 >> 6) | (h2 << 20)) + loadLe32(s + 4) + (f >> 32);
    storeLe32(tag + 4, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>((h2 >> 12) | (h3 << 14)) + loadLe32(s + 8) + (f >> 32);
    storeLe32(tag + 8, static_cast<uint32_t>(f));
    f = static_cast<uint64_t>((h3 >> 18) | (h4 << 8)) + loadLe32(s + 12) + (f >> 32);
    storeLe32(tag + 12, static_cast<uint32_t>(f));
}

void powersOf(const Limbs& r, Powers& p) {
    p.r[0] = r;
    p.r[1] = multiply(r, r);
    p.r[2] = multiply(p.r[1], r);
    p.r[3] = multiply(p.r[1], p.r[1]);
    p.r8 = multiply(p.r[3], p.r[3]);
}

const Kernel* kernels(size_t* count) { return table(count); }

const Kernel* wideKernel() {
    static const Kernel* const chosen = selectWide();
    return chosen;
}

}  // namespace zavora::poly1305
