#include "core/io/ZipCRC.h"

#include <immintrin.h>

#include <array>

#include "core/base/ByteOrder.h"
#include "core/os/CpuFeatures.h"

namespace zavora {

namespace {

constexpr uint32_t kPolyReflected = 0xEDB88320u;  // 0x04C11DB7 bit-reversed

// kTables[0] is the classic byte table (entry n: the register after eight
// reflected shift steps of n). kTables[k][n] is the contribution of byte n
// when it is followed by k more bytes, which lets the update take 8 bytes per
// step ("slicing by 8") with the same result as the byte-wise loop.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables makeTables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (kPolyReflected ^ (c >> 1)) : (c >> 1);
        }
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (size_t k = 1; k < 8; ++k) {
            const uint32_t prev = t[k - 1][n];
            t[k][n] = t[0][prev & 0xFFu] ^ (prev >> 8);
        }
    }
    return t;
}

constexpr CrcTables kTables = makeTables();

static_assert(kTables[0][1] == 0x77073096u, "CRC-32 table entry 1");
static_assert(kTables[0][255] == 0x2D02EF8Du, "CRC-32 table entry 255");

// Continues the raw register (not inverted) over n bytes with the tables.
uint32_t crcTables(uint32_t c, const uint8_t* p, size_t n) {
    // Byte-wise until 8-byte alignment, so the wide loads below are aligned.
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
        c = kTables[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
        --n;
    }
    while (n >= 8) {
        const uint32_t lo = loadLe32(p) ^ c;  // byte 0 is the low byte
        const uint32_t hi = loadLe32(p + 4);
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^
            kTables[5][(lo >> 16) & 0xFFu] ^ kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^
            kTables[2][(hi >> 8) & 0xFFu] ^ kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        c = kTables[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
        --n;
    }
    return c;
}

// Carry-less multiplication folding (for processors with PCLMULQDQ): four
// 128-bit lanes are folded forward 64 bytes at a time by multiplying with
// x^k mod P for the matching distances (bit-reflected, as the register is),
// then folded into one lane. The last lane is congruent to the whole message
// modulo P, so the table update of its 16 bytes from a zero register gives
// the same register as the byte-wise loop over everything.
constexpr size_t kFoldMin = 256;

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x moved forward by the distance k stands for, plus the next 16 bytes.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) uint32_t crcFold(uint32_t c, const uint8_t* p, size_t n) {
    // Low qword: multiplier of the lane's earlier 8 bytes; high: of its later 8.
    const __m128i k512 = _mm_set_epi64x(0x1c6e41596ll, 0x154442bd4ll);
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009ell, 0x1751997d0ll);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = fold(x0, k512, load(p));
        x1 = fold(x1, k512, load(p + 16));
        x2 = fold(x2, k512, load(p + 32));
        x3 = fold(x3, k512, load(p + 48));
        p += 64;
        n -= 64;
    }
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    while (n >= 16) {
        x3 = fold(x3, k128, load(p));
        p += 16;
        n -= 16;
    }
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x3);
    c = crcTables(0, last, sizeof(last));
    return crcTables(c, p, n);
}

// The same folding on 256-bit registers (VPCLMULQDQ): eight 128-bit lanes,
// 128 bytes a step, folded into one lane in stream order at the end and
// finished by crcFold's tail. From kWideFoldMin bytes.
constexpr size_t kWideFoldMin = 512;

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline __m256i load256(const uint8_t* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) inline __m256i fold256(__m256i x, __m256i k,
                                                                         __m256i next) {
    const __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    const __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) uint32_t crcFoldWide(uint32_t c, const uint8_t* p,
                                                                       size_t n) {
    // Per 128-bit lane as in crcFold: distances of 1024 and 128 bits.
    const __m256i k1024 =
        _mm256_set_epi64x(0x14a7fe880ll, 0x1e88ef372ll, 0x14a7fe880ll, 0x1e88ef372ll);
    const __m128i k128 = _mm_set_epi64x(0x0ccaa009ell, 0x1751997d0ll);
    __m256i x0 = _mm256_xor_si256(load256(p),
                                  _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m256i x1 = load256(p + 32);
    __m256i x2 = load256(p + 64);
    __m256i x3 = load256(p + 96);
    p += 128;
    n -= 128;
    while (n >= 128) {
        x0 = fold256(x0, k1024, load256(p));
        x1 = fold256(x1, k1024, load256(p + 32));
        x2 = fold256(x2, k1024, load256(p + 64));
        x3 = fold256(x3, k1024, load256(p + 96));
        p += 128;
        n -= 128;
    }
    __m128i x = _mm256_castsi256_si128(x0);
    x = fold(x, k128, _mm256_extracti128_si256(x0, 1));
    x = fold(x, k128, _mm256_castsi256_si128(x1));
    x = fold(x, k128, _mm256_extracti128_si256(x1, 1));
    x = fold(x, k128, _mm256_castsi256_si128(x2));
    x = fold(x, k128, _mm256_extracti128_si256(x2, 1));
    x = fold(x, k128, _mm256_castsi256_si128(x3));
    x = fold(x, k128, _mm256_extracti128_si256(x3, 1));
    while (n >= 16) {
        x = fold(x, k128, load(p));
        p += 16;
        n -= 16;
    }
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    c = crcTables(0, last, sizeof(last));
    return crcTables(c, p, n);
}

// The update of the register, chosen once from the processor's features.
using CrcFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

uint32_t crcFoldOrTables(uint32_t c, const uint8_t* p, size_t n) {
    return n >= kFoldMin ? crcFold(c, p, n) : crcTables(c, p, n);
}

uint32_t crcWideFoldOrTables(uint32_t c, const uint8_t* p, size_t n) {
    return n >= kWideFoldMin ? crcFoldWide(c, p, n) : crcFoldOrTables(c, p, n);
}

CrcFn pickCrc() {
    const os::CpuFeatures& f = os::cpuFeatures();
    if (f.pclmulqdq && f.vpclmulqdq && f.avx2) {
        return &crcWideFoldOrTables;
    }
    return f.pclmulqdq ? &crcFoldOrTables : &crcTables;
}

uint32_t crcRegister(uint32_t c, const uint8_t* p, size_t n) {
    static const CrcFn fn = pickCrc();
    return fn(c, p, n);
}

}  // namespace

void ZipCRC::updateCrc(const void* data, uint32_t n) {
    if (data == nullptr || n == 0) {
        return;
    }
    m_crc = crcRegister(m_crc, static_cast<const uint8_t*>(data), n);
}

uint32_t ZipCRC::crc32Continue(uint32_t crc, const void* data, uint32_t n) {
    if (data == nullptr || n == 0) {
        return crc;
    }
    return ~crcRegister(~crc, static_cast<const uint8_t*>(data), n);
}

}  // namespace zavora
