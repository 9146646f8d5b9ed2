#include "encoding/charset/Utf8WidenCore.h"

#include <atomic>

#include "core/os/CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zavora::utf8widen {

namespace {

WidenFn processorChoice() {
#if defined(__x86_64__)
    return os::cpuFeatures().avx2 ? widenAvx2 : nullptr;
#else
    return nullptr;
#endif
}

struct Choice {
    std::atomic<WidenFn> fn{processorChoice()};
};

Choice& choice() {
    static Choice c;
    return c;
}

#if defined(__x86_64__)
// For each set of 16-bit lanes to keep (bit i: lane i of eight), the byte
// shuffle that moves those lanes, in order, to the front of a 128-bit
// register, and how many there are.
struct PackTables {
    alignas(16) uint8_t shuffle[256][16];
    uint8_t count[256];
};

constexpr PackTables makePackTables() {
    PackTables t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((m >> lane) & 1) {
                t.shuffle[m][2 * k] = static_cast<uint8_t>(2 * lane);
                t.shuffle[m][2 * k + 1] = static_cast<uint8_t>(2 * lane + 1);
                ++k;
            }
        }
        for (unsigned j = 2 * k; j < 16; ++j) {
            t.shuffle[m][j] = 0x80;  // zero
        }
        t.count[m] = static_cast<uint8_t>(k);
    }
    return t;
}

constexpr PackTables kPack = makePackTables();

// The UTF-16 unit of the character that would begin at each of the 16 byte
// positions from p (reading p[0] .. p[17]), taking each byte as a lead: the
// byte itself below 0xC0, two bytes' value below 0xE0, three bytes' above.
// Lanes at continuation bytes hold garbage that the caller drops.
__attribute__((target("avx2"))) inline __m256i unitsAt(const uint8_t* p) {
    const __m256i w0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i w1 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)));
    const __m256i w2 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
    const __m256i low6 = _mm256_set1_epi16(0x3F);
    const __m256i t1 = _mm256_and_si256(w1, low6);
    const __m256i t2 = _mm256_and_si256(w2, low6);
    const __m256i two = _mm256_or_si256(
        _mm256_slli_epi16(_mm256_and_si256(w0, _mm256_set1_epi16(0x1F)), 6), t1);
    // The shift by 12 drops the lead's marker bits out of the 16-bit lane.
    const __m256i three = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(w0, 12), _mm256_slli_epi16(t1, 6)), t2);
    const __m256i isTwo = _mm256_cmpgt_epi16(w0, _mm256_set1_epi16(0xBF));
    const __m256i isThree = _mm256_cmpgt_epi16(w0, _mm256_set1_epi16(0xDF));
    return _mm256_blendv_epi8(_mm256_blendv_epi8(w0, two, isTwo), three, isThree);
}

// Stores the lanes of u whose bit is set in `keep` (16 bits), in order, at
// o; returns o past them. Writes 32 bytes whatever is kept.
__attribute__((target("avx2"))) inline uint8_t* packLanes(__m256i u, uint32_t keep, uint8_t* o) {
    const uint32_t lo = keep & 0xFF;
    const uint32_t hi = (keep >> 8) & 0xFF;
    const __m128i a = _mm_shuffle_epi8(_mm256_castsi256_si128(u),
                                       _mm_load_si128(reinterpret_cast<const __m128i*>(
                                           kPack.shuffle[lo])));
    const __m128i b = _mm_shuffle_epi8(_mm256_extracti128_si256(u, 1),
                                       _mm_load_si128(reinterpret_cast<const __m128i*>(
                                           kPack.shuffle[hi])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
    o += 2 * kPack.count[lo];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
    return o + 2 * kPack.count[hi];
}
#endif

}  // namespace

WidenFn chosen() { return choice().fn.load(std::memory_order_relaxed); }

void setChosenForTesting(WidenFn fn) { choice().fn.store(fn, std::memory_order_relaxed); }

#if defined(__x86_64__)
bool avx2Available() {
    static const bool k = os::readCpuFeatures(nullptr).avx2;
    return k;
}

// Each step looks at the 32 bytes from p. Bytes below 0x80 are characters;
// C2-DF begin two bytes, E0-EF three; 80-BF continue, and must stand exactly
// where a lead announced them; anything else (C0, C1, F0-FF) or E0 followed
// by less than A0 (an over-long form) ends the kernel's work before the
// block. A character whose bytes run past the 32 is left for the next step.
__attribute__((target("avx2"))) uint32_t widenAvx2(const uint8_t* src, uint32_t n, uint8_t* dst,
                                                   uint32_t* written) {
    const uint8_t* p = src;
    const uint8_t* const end = src + n;
    uint8_t* o = dst;
    while (static_cast<size_t>(end - p) >= kSlack) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (high == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
            o += 64;
            p += 32;
            continue;
        }
        // As signed bytes: 80-BF are -128..-65, C2-DF -62..-33, E0-EF -32..-17.
        const uint32_t cont = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v)));
        const uint32_t lead2 = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-63)),
                             _mm256_cmpgt_epi8(_mm256_set1_epi8(-32), v))));
        const uint32_t lead3 = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-33)),
                             _mm256_cmpgt_epi8(_mm256_set1_epi8(-16), v))));
        // The second byte of each position, as signed: A0-BF is above -97.
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const uint32_t nextHigh = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(next, _mm256_set1_epi8(-97))));
        const uint32_t e0 = static_cast<uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE0)))));
        // The characters that begin in the block and end in it.
        uint32_t take = 32;
        if (((lead3 >> 30) & 1) != 0) {
            take = 30;
        } else if (((lead2 | lead3) >> 31) != 0) {
            take = 31;
        }
        const uint32_t inBlock = take == 32 ? 0xFFFFFFFFu : (1u << take) - 1;
        // Where the leads in the block want continuation bytes: exactly
        // there, and nowhere past the block.
        const uint64_t announced = (static_cast<uint64_t>((lead2 | lead3) & inBlock) << 1) |
                                   (static_cast<uint64_t>(lead3 & inBlock) << 2);
        const uint32_t bad = (high & ~(cont | lead2 | lead3)) |
                             (static_cast<uint32_t>(announced) ^ cont) | (e0 & ~nextHigh);
        if ((bad & inBlock) != 0 || (announced >> take) != 0) {
            break;
        }
        const uint32_t leads = ~cont & inBlock;
        o = packLanes(unitsAt(p), leads & 0xFFFF, o);
        o = packLanes(unitsAt(p + 16), leads >> 16, o);
        p += take;
    }
    *written = static_cast<uint32_t>(o - dst);
    return static_cast<uint32_t>(p - src);
}
#endif

}  // namespace zavora::utf8widen
