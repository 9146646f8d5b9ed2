// The loops between a code page and UTF-16LE and between UTF-16LE and UTF-8,
// and the error actions for characters without a mapping.
//
// Every kernel writes straight into the output buffer and passes runs of
// ASCII sixteen bytes (or eight UTF-16 units) at a time with SSE2 when the
// processor has it (chosen once per process); the first byte or unit
// outside ASCII, and every byte on the portable path, goes the
// per-character way of the tables. Multibyte pages are read through the
// table's dense array (one load per character, no hashing). UTF-8 to
// UTF-16LE hands whole blocks of one- to three-byte characters to the AVX2
// kernel of Utf8WidenCore when the processor has it.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/CpuFeatures.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/Utf8WidenCore.h"

namespace zavora {

namespace {

constexpr uint32_t kHzPage = 52936;

// The 16-byte ASCII runs below are taken only with SSE2; without it (or with
// the portable paths forced) they pass nothing and the per-character code
// after every call converts the bytes.
#if defined(__SSE2__)
const bool g_asciiRuns = os::cpuFeatures().sse2;
#endif

// A write position inside the output buffer's spare capacity. Room is
// taken in large steps (the buffer's own banded growth) and the bytes
// written are committed to the buffer's size before anything else appends
// to it (an error action) and at the end.
class OutCursor {
public:
    explicit OutCursor(DataBuffer& out) : m_out(out) {}
    OutCursor(const OutCursor&) = delete;
    OutCursor& operator=(const OutCursor&) = delete;
    ~OutCursor() { commit(); }

    // Room for n more bytes at p; false (remembered) when memory runs out.
    bool room(uint32_t n) {
        return static_cast<size_t>(m_end - p) >= n || refill(n);
    }
    void commit() {
        if (m_base != nullptr) {
            m_out.addToSize(static_cast<uint32_t>(p - m_base));
        }
        m_base = nullptr;
        p = nullptr;
        m_end = nullptr;
    }
    bool failed() const { return m_failed; }

    uint8_t* p = nullptr;

private:
    bool refill(uint32_t n) {
        commit();
        uint32_t want = n < kStep ? kStep : n;
        uint8_t* base = m_out.expandBy(want + 1) ? m_out.getAppendPtr(want) : nullptr;
        if (base == nullptr) {
            m_failed = true;
            return false;
        }
        m_base = base;
        p = base;
        m_end = base + want;
        return true;
    }

public:
    static constexpr uint32_t kStep = 16384;

private:
    DataBuffer& m_out;
    uint8_t* m_base = nullptr;
    uint8_t* m_end = nullptr;
    bool m_failed = false;
};

#if defined(__SSE2__)
// The number of leading bytes below 0x80 among the 16 at p.
inline uint32_t asciiPrefix16(const uint8_t* p) {
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    return mask == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(mask));
}

// The 16 bytes at src widened to 16 UTF-16LE units at dst (32 bytes).
inline void widen16(const uint8_t* src, uint8_t* dst) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi8(v, zero));
}

// Widens the ASCII bytes from data[pos] on, 16 at a time while at least 16
// remain, and advances pos past them. Stops at the first byte of 0x80 or
// more (or when fewer than 16 bytes remain, or memory runs out).
inline void widenAsciiRun(const uint8_t* data, uint32_t length, uint32_t& pos, OutCursor& w) {
    if (!g_asciiRuns) {
        return;
    }
    while (length - pos >= 16 && w.room(32)) {
        uint32_t k = asciiPrefix16(data + pos);
        // All 16 are widened; only the k ASCII ones are kept.
        widen16(data + pos, w.p);
        w.p += 2 * k;
        pos += k;
        if (k != 16) {
            return;
        }
    }
}

// Narrows runs of ASCII units (0x0001..0x007F; unit 0000 is not written
// and goes the slow way) from data[pos] on to bytes, eight units at a time
// while at least eight remain, and advances pos past them. Stops at the
// first other unit.
inline void narrowAsciiRun(const uint8_t* data, uint32_t length, uint32_t& pos, OutCursor& w) {
    if (!g_asciiRuns) {
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (length - pos >= 16 && w.room(16)) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero),
                                      _mm_cmpeq_epi16(_mm_and_si128(v, highBits), zero));
        unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFF;
        // All eight are narrowed; only the leading ASCII ones are kept.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w.p), _mm_packus_epi16(v, v));
        uint32_t k = bad == 0 ? 8 : static_cast<uint32_t>(__builtin_ctz(bad)) / 2;
        w.p += k;
        pos += 2 * k;
        if (k != 8) {
            return;
        }
    }
}

// Copies the bytes 0x01..0x7F from data[pos] on unchanged (their UTF-8 form
// is themselves), 16 at a time while at least 16 remain, and advances pos
// past them. Stops at the first byte 00 or of 0x80 or more.
inline void copyAsciiRun(const uint8_t* data, uint32_t length, uint32_t& pos, OutCursor& w) {
    if (!g_asciiRuns) {
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    while (length - pos >= 16 && w.room(16)) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(v)) |
                        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w.p), v);
        uint32_t k = stop == 0 ? 16 : static_cast<uint32_t>(__builtin_ctz(stop));
        w.p += k;
        pos += k;
        if (k != 16) {
            return;
        }
    }
}
#else
inline void widenAsciiRun(const uint8_t*, uint32_t, uint32_t&, OutCursor&) {}
inline void narrowAsciiRun(const uint8_t*, uint32_t, uint32_t&, OutCursor&) {}
inline void copyAsciiRun(const uint8_t*, uint32_t, uint32_t&, OutCursor&) {}
#endif

// UTF-16LE units written as their two bytes.
class Utf16Sink {
public:
    explicit Utf16Sink(OutCursor& w) : m_w(w) {}
    // Bytes written at most per input byte of a to-UTF-16 kernel.
    static constexpr uint32_t kPerInputByte = 2;
    bool room(uint32_t inputBytes) { return m_w.room(kPerInputByte * inputBytes + 8); }
    void unit(uint32_t u) {
        m_w.p[0] = static_cast<uint8_t>(u);
        m_w.p[1] = static_cast<uint8_t>(u >> 8);
        m_w.p += 2;
    }
    // ASCII bytes from data[pos] on (b < 0x80 are units of themselves).
    void asciiRun(const uint8_t* data, uint32_t length, uint32_t& pos) {
        widenAsciiRun(data, length, pos, m_w);
    }
    void finish() {}
    OutCursor& cursor() { return m_w; }

private:
    OutCursor& m_w;
};

// UTF-16LE units written as UTF-8 by the rules of convertFromUnicode: unit
// 0000 vanishes; a high surrogate joins a following low one into four bytes
// when joining is on; every other unit, a lone surrogate included, is
// written as its one to three bytes.
class Utf8Sink {
public:
    Utf8Sink(OutCursor& w, bool joinSurrogates) : m_w(w), m_join(joinSurrogates) {}
    // A unit comes from one input byte at least and writes three bytes at
    // most (a joined pair writes four for two units).
    static constexpr uint32_t kPerInputByte = 3;
    bool room(uint32_t inputBytes) { return m_w.room(kPerInputByte * inputBytes + 8); }
    void unit(uint32_t u) {
        if (m_high != 0) {
            uint32_t high = m_high;
            m_high = 0;
            if (u >= 0xDC00 && u <= 0xDFFF) {
                uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00);
                uint32_t len = 0;
                (void)utf8EncodeCodePoint(cp, m_w.p, len);
                m_w.p += len;
                return;
            }
            put3(high);
        }
        if (u == 0) {
            return;
        }
        if (u < 0x80) {
            *m_w.p++ = static_cast<uint8_t>(u);
        } else if (u < 0x800) {
            m_w.p[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
            m_w.p[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            m_w.p += 2;
        } else if (m_join && u >= 0xD800 && u <= 0xDBFF) {
            m_high = u;  // decided by the next unit
        } else {
            put3(u);
        }
    }
    void asciiRun(const uint8_t* data, uint32_t length, uint32_t& pos) {
        if (m_high == 0) {
            copyAsciiRun(data, length, pos, m_w);
        }
    }
    // A high surrogate left at the end stands alone.
    void finish() {
        if (m_high != 0 && m_w.room(3)) {
            put3(m_high);
            m_high = 0;
        }
    }
    OutCursor& cursor() { return m_w; }

private:
    void put3(uint32_t u) {
        m_w.p[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
        m_w.p[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        m_w.p[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        m_w.p += 3;
    }

    OutCursor& m_w;
    bool m_join;
    uint32_t m_high = 0;
};

// Input bytes handled per reservation of output room. A stretch's room fits
// in one step of the cursor, so a block run that takes fresh room inside a
// stretch leaves enough for the rest of it.
constexpr uint32_t kStretch = 4096;

static_assert(3 * (kStretch + 1) + 8 + 32 <= OutCursor::kStep, "a stretch fits one step");

bool isDoubleBytePage(uint32_t page) {
    return page == 932 || page == 936 || page == 949 || page == 950 || page == 51932 ||
           page == 51936 || page == 51949;
}

// A UTF-8 continuation byte (80-BF).
bool isTrailByte(uint8_t b) { return (b & 0xC0) == 0x80; }

// Input taken by one call of the UTF-8 block kernel: bounds the output room
// asked for at once.
constexpr uint32_t kWidenChunk = 65536;

// Announced number of continuation bytes of a UTF-8 lead byte (0 for a byte
// that cannot lead).
uint32_t announcedTrail(uint8_t lead) {
    if (lead >= 0xC0 && lead < 0xE0) {
        return 1;
    }
    if (lead >= 0xE0 && lead < 0xF0) {
        return 2;
    }
    if (lead >= 0xF0 && lead < 0xF8) {
        return 3;
    }
    return 0;
}

const char kHexDigits[] = "0123456789ABCDEF";

// "&#x", the digits of the bytes and ";" as UTF-16LE units.
void appendHexReferenceUnits(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    DataBuffer text;
    text.m_secure = true;  // may hold a secret text: wiped when freed
    (void)text.append("&#x", 3);
    EncodingConvert::appendHexBytes(bytes, n, text);
    (void)text.appendByte(';');
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        (void)out.appendTwoBytes(text.getData()[i], 0);
    }
}

}  // namespace

EncodingConvert::SavedState EncodingConvert::saveState() const {
    return SavedState{m_fromPage,  m_toPage,     m_errorAction,
                      m_firstPass, m_secondPass, m_escapesWritten};
}

void EncodingConvert::restoreState(const SavedState& s) {
    m_fromPage = s.fromPage;
    m_toPage = s.toPage;
    m_errorAction = s.errorAction;
    m_firstPass = s.firstPass;
    m_secondPass = s.secondPass;
    m_escapesWritten = s.escapesWritten;
}

void EncodingConvert::appendHexBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        (void)out.appendTwoBytes(static_cast<uint8_t>(kHexDigits[bytes[i] >> 4]),
                                 static_cast<uint8_t>(kHexDigits[bytes[i] & 0x0F]));
    }
}

// ---- Code page to UTF-16LE ----

bool EncodingConvert::convertToUnicodeHC(uint32_t fromPage, const uint8_t* data, uint32_t length,
                                         DataBuffer& out, LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "convertToUnicodeHC", verbose);
    if (verbose) {
        log.logDataUint32("fromCodePage", fromPage);
        log.logDataUint32("inDataLen", length);
    }
    if (fromPage == kHzPage) {
        // HZ is an escape encoding; its bytes are not codes of the 936 table.
        log.logError("hz-gb-2312 is converted only through its escape framing.");
        return false;
    }
    if (!CodePageTables::ensureHashToUnicode(fromPage, log)) {
        if (verbose) {
            log.logError("ensureHashToUnicode failed.");
        }
        return false;
    }
    if (!CodePageTables::isTablePage(fromPage)) {
        return false;
    }
    if (CodePageTables::isSingleBytePage(fromPage)) {
        const UnicodeLookup* lookup = CodePageTables::toUnicodeLookup(fromPage);
        if (lookup == nullptr) {
            // A table page whose mapping the library does not carry.
            return false;
        }
        return convertToUnicodeByLookup(lookup, data, length, out, log);
    }
    return convertToUnicodeHCVar(CodePageTables::toUnicodeHash(fromPage), data, length, out, log);
}

bool EncodingConvert::convertToUnicodeByLookup(const UnicodeLookup* lookup, const uint8_t* data,
                                               uint32_t length, DataBuffer& out, LogBase& log) {
    if (lookup == nullptr) {
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    LogContextExitor ctx(log, "convertToUnicodeByLookup", log.m_verboseLogging);
    OutCursor w(out);
    Utf16Sink sink(w);
    return lookupKernel(lookup, data, length, sink, out, log);
}

template <class Sink>
bool EncodingConvert::lookupKernel(const UnicodeLookup* lookup, const uint8_t* data,
                                   uint32_t length, Sink& sink, DataBuffer& out, LogBase& log) {
    // Byte 0 is unit 0 whatever the table says; the rest of ASCII goes in
    // blocks when the page maps it to itself.
    bool asciiIdentity = true;
    for (uint32_t b = 1; b < 0x80 && asciiIdentity; ++b) {
        asciiIdentity = lookup->unitOf(static_cast<uint8_t>(b)) == b;
    }
    OutCursor& w = sink.cursor();
    uint32_t pos = 0;
    while (pos < length) {
        // Room for a stretch of input at once, so that the loop over it
        // needs no check per character.
        const uint32_t end = length - pos > kStretch ? pos + kStretch : length;
        if (!sink.room(end - pos)) {
            break;
        }
        while (pos < end) {
            uint8_t b = data[pos];
            if (asciiIdentity && b < 0x80 && end - pos >= 16) {
                const uint32_t before = pos;
                sink.asciiRun(data, end, pos);
                if (pos != before) {
                    continue;
                }
            }
            ++pos;
            uint16_t u = b == 0 ? 0 : lookup->unitOf(b);
            if (u != 0 || b == 0) {
                sink.unit(u);
                continue;
            }
            m_imperfect = true;
            if (m_errorAction != kActionDrop) {
                w.commit();
                handleBadByte(b, out, log);
                break;  // room is taken afresh after the handler's append
            }
        }
    }
    sink.finish();
    w.commit();
    return !w.failed();
}

bool EncodingConvert::convertToUnicodeHCVar(const HashConvert* hc, const uint8_t* data,
                                            uint32_t length, DataBuffer& out, LogBase& log) {
    if (hc == nullptr) {
        log.logError("convertToUnicodeHCVar: missing hc");
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    OutCursor w(out);
    Utf16Sink sink(w);
    return hashKernel(hc, data, length, sink, out, log);
}

template <class Sink>
bool EncodingConvert::hashKernel(const HashConvert* hc, const uint8_t* data, uint32_t length,
                                 Sink& sink, DataBuffer& out, LogBase& log) {
    const HashConvert::Dense* dense = hc->denseLookup();
    if (dense == nullptr) {
        return false;
    }
    const bool ascii = hc->isAsciiIdentity();
    bool anyUnmapped = false;
    OutCursor& w = sink.cursor();
    uint32_t pos = 0;
    while (pos < length) {
        // Room for a stretch of input at once (a pair may end one byte past
        // it), so that the loop over it needs no check per character.
        const uint32_t end = length - pos > kStretch ? pos + kStretch : length;
        if (!sink.room(end - pos + 1)) {
            break;
        }
        while (pos < end) {
            uint8_t b = data[pos];
            if (b < 0x80 && (b == 0 || ascii)) {
                if (ascii && end - pos >= 16) {
                    const uint32_t before = pos;
                    sink.asciiRun(data, end, pos);
                    if (pos != before) {
                        continue;
                    }
                }
                sink.unit(b);
                ++pos;
                continue;
            }
            if (length - pos == 1) {
                uint16_t u = hc->singleByteUnit(b);
                ++pos;
                if (u != 0) {
                    sink.unit(u);
                    continue;
                }
                anyUnmapped = true;
                m_imperfect = true;
                if (m_errorAction != kActionDrop) {
                    w.commit();
                    handleBadByte(b, out, log);
                    break;  // room is taken afresh after the handler's append
                }
                continue;
            }
            // A one-byte value is the unit's low byte; its high byte is 0.
            uint32_t key = b | (static_cast<uint32_t>(data[pos + 1]) << 8);
            uint16_t v = dense->value[key];
            if (v != 0 || dense->lookup(key, v) != 0) {
                sink.unit(v);
                pos += 2;
                continue;
            }
            uint16_t u = hc->singleByteUnit(b);
            if (u != 0) {
                sink.unit(u);
                ++pos;
                continue;
            }
            anyUnmapped = true;
            m_imperfect = true;
            if (m_errorAction != kActionDrop) {
                w.commit();
                pos += handleBadDbcsPair(data + pos, out, log);
                break;  // room is taken afresh after the handler's append
            }
            ++pos;
        }
    }
    sink.finish();
    w.commit();
    if (anyUnmapped && log.m_verboseLogging) {
        log.logError("imperfect conversion in convertToUnicodeHCVar");
    }
    return !w.failed();
}

int EncodingConvert::directToUtf8(uint32_t fromPage, const uint8_t* data, uint32_t length,
                                  DataBuffer& out, LogBase& log) {
    if (log.m_verboseLogging || m_errorAction != kActionDrop || fromPage == kHzPage ||
        data == nullptr || length == 0) {
        return -1;
    }
    // The same table loading (and its messages) as the pivot's first half.
    if (!CodePageTables::ensureHashToUnicode(fromPage, log) ||
        !CodePageTables::isTablePage(fromPage)) {
        return 0;
    }
    OutCursor w(out);
    Utf8Sink sink(w, m_joinSurrogates);
    if (CodePageTables::isSingleBytePage(fromPage)) {
        const UnicodeLookup* lookup = CodePageTables::toUnicodeLookup(fromPage);
        if (lookup == nullptr) {
            return 0;
        }
        return lookupKernel(lookup, data, length, sink, out, log) ? 1 : 0;
    }
    const HashConvert* hc = CodePageTables::toUnicodeHash(fromPage);
    if (hc == nullptr) {
        return -1;  // the pivot reports the missing table
    }
    // A two-byte character becomes three UTF-8 bytes at most: room for one
    // and a half times the input at once, instead of the buffer growing
    // (and being copied) step by step. A failure here only leaves it to grow.
    const uint64_t want = static_cast<uint64_t>(out.getSize()) + length + length / 2 + 16;
    if (want <= 0x7fffffffu) {
        (void)out.ensureCapacity(static_cast<uint32_t>(want));
    }
    return hashKernel(hc, data, length, sink, out, log) ? 1 : 0;
}

// ---- UTF-16LE to code page ----

bool EncodingConvert::convertFromUnicodeHC(uint32_t toPage, const uint8_t* data, uint32_t length,
                                           DataBuffer& out, LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "convertFromUnicodeHC", verbose);
    if (verbose) {
        log.logDataUint32("toCodePage", toPage);
        log.logDataUint32("inDataLen", length);
        log.logDataLong("isLittleEndian", 1);
    }
    if (toPage == kHzPage) {
        log.logError("hz-gb-2312 is converted only through its escape framing.");
        return false;
    }
    // A missing table shows as a null table below.
    (void)CodePageTables::ensureHashFromUnicode(toPage, log);

    DataBuffer digits;

    digits.m_secure = true;  // may hold a secret text: wiped when freed
    if (toPage == 28596 || toPage == 1256) {
        // Arabic-Indic and extended Arabic-Indic digits have no code in these
        // pages; they are written as the ASCII digits of the same value.
        if (!digits.append(data, length)) {
            return false;
        }
        uint8_t* d = digits.getData();
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            uint32_t u = d[i] | (d[i + 1] << 8);
            if (u >= 0x0660 && u <= 0x0669) {
                d[i] = static_cast<uint8_t>(0x30 + (u - 0x0660));
                d[i + 1] = 0;
            } else if (u >= 0x06F0 && u <= 0x06F9) {
                d[i] = static_cast<uint8_t>(0x30 + (u - 0x06F0));
                d[i + 1] = 0;
            }
        }
        data = d;
    }
    if (!CodePageTables::isTablePage(toPage)) {
        return false;
    }
    return convertFromUnicodeByHc(CodePageTables::fromUnicodeTable(toPage), data, length, out, log);
}

bool EncodingConvert::convertFromUnicodeByHc(const HashConvert* hc, const uint8_t* data,
                                             uint32_t length, DataBuffer& out, LogBase& log) {
    if (hc == nullptr) {
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    if (length < 2) {
        return false;
    }
    const HashConvert::Dense* dense = hc->denseLookup();
    if (dense == nullptr) {
        return false;
    }
    const bool readEscapes = m_secondPass && m_escapesWritten;
    const bool ascii = hc->isAsciiIdentity();
    bool result = true;
    OutCursor w(out);
    uint32_t pos = 0;
    while (length - pos >= 2) {
        if (ascii && !readEscapes && data[pos + 1] == 0 && data[pos] < 0x80) {
            narrowAsciiRun(data, length, pos, w);
            if (length - pos < 2) {
                break;
            }
        }
        if (!w.room(8)) {
            break;
        }
        uint8_t lo = data[pos];
        uint8_t hi = data[pos + 1];
        if (readEscapes && length - pos >= 3 && lo == 0xFD && hi == 0xEF) {
            uint32_t k = data[pos + 2];
            if (k < 6) {
                if (k <= length - pos - 3) {
                    for (uint32_t i = 0; i < k; ++i) {
                        *w.p++ = data[pos + 3 + i];
                    }
                    pos += 3 + k;
                } else {
                    pos += 3;
                }
            } else {
                pos += 2;
            }
            continue;
        }
        uint16_t v = 0;
        uint32_t n = 0;
        if (ascii && hi == 0 && lo < 0x80) {
            *w.p++ = lo;
        } else if ((n = dense->lookup(lo | (static_cast<uint32_t>(hi) << 8), v)) != 0) {
            *w.p++ = static_cast<uint8_t>(v);
            if (n == 2) {
                *w.p++ = static_cast<uint8_t>(v >> 8);
            }
        } else if (lo == 0 && hi == 0) {
            *w.p++ = 0;
        } else {
            m_imperfect = true;
            result = false;
            if (m_errorAction != kActionDrop) {
                w.commit();
                if (!m_secondPass) {
                    handleBadUtf16Unit(data + pos, out, log);
                } else if (m_errorAction == kActionSubstitute) {
                    if (m_substitutionLen != 0) {
                        (void)out.append(m_substitution, m_substitutionLen);
                    }
                } else if (m_errorAction == kActionCopy || m_errorAction == kActionHexReference) {
                    // The character goes back to the source page: copied
                    // there as it was, or shown as a reference to its bytes.
                    SavedState saved = saveState();
                    m_errorAction = kActionDrop;
                    DataBuffer back;
                    back.m_secure = true;  // may hold a secret text: wiped when freed
                    (void)convert_a(1200, saved.fromPage, data + pos, 2, back, log);
                    restoreState(saved);
                    m_imperfect = true;
                    if (saved.errorAction == kActionCopy) {
                        (void)out.appendDb(back);
                    } else if (back.getSize() != 0) {
                        (void)out.append("&#x", 3);
                        appendHexBytes(back.getData(), back.getSize(), out);
                        (void)out.appendByte(';');
                    }
                } else {
                    handleBadUtf16Unit(data + pos, out, log);
                }
            }
        }
        pos += 2;
    }
    w.commit();
    return result && !w.failed();
}

// ---- UTF-16LE and UTF-8 ----

bool EncodingConvert::convertFromUnicode(const uint8_t* data, uint32_t length, DataBuffer& out,
                                         LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    if (length == 1) {
        return false;
    }
    LogContextExitor ctx(log, "convertFromUnicode", log.m_verboseLogging);
    // Pivot escapes carry any number of bytes, so positions are counted on
    // the whole input; without them a last odd byte is simply left over.
    const bool readEscapes = m_secondPass && m_escapesWritten;
    OutCursor w(out);
    uint32_t pos = 0;
    while (length - pos >= 2) {
        if (!readEscapes && data[pos + 1] == 0 && data[pos] < 0x80) {
            narrowAsciiRun(data, length, pos, w);
            if (length - pos < 2) {
                break;
            }
        }
        if (!w.room(8)) {
            break;
        }
        uint32_t u = data[pos] | (data[pos + 1] << 8);
        if (u == 0) {
            pos += 2;
            continue;
        }
        if (readEscapes && length - pos >= 4 && u == 0xEFFD) {
            uint32_t k = data[pos + 2];
            if (k < 6) {
                if (k <= length - pos - 3) {
                    for (uint32_t i = 0; i < k; ++i) {
                        *w.p++ = data[pos + 3 + i];
                    }
                    pos += 3 + k;
                } else {
                    pos += 3;
                }
            } else {
                pos += 2;
            }
            continue;
        }
        if (u < 0x80) {
            *w.p++ = static_cast<uint8_t>(u);
        } else if (u < 0x800) {
            w.p[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
            w.p[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            w.p += 2;
        } else {
            if (u >= 0xD800 && u <= 0xDBFF && m_joinSurrogates && length - pos >= 4) {
                uint32_t u2 = data[pos + 2] | (data[pos + 3] << 8);
                if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                    uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
                    uint32_t len = 0;
                    (void)utf8EncodeCodePoint(cp, w.p, len);
                    w.p += len;
                    pos += 4;
                    continue;
                }
            }
            // Every other unit, a lone surrogate included, as three bytes of
            // its own value.
            w.p[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
            w.p[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            w.p[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            w.p += 3;
        }
        pos += 2;
    }
    w.commit();
    return pos == length && !w.failed();
}

bool EncodingConvert::cv_utf8_to_utf16(const uint8_t* data, uint32_t length, DataBuffer& out,
                                       LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "cv_utf8_to_utf16", verbose);
    bool reported = false;
    OutCursor w(out);
    const utf8widen::WidenFn widen = utf8widen::chosen();
    // Where the block kernel may take over again: the block it stopped at
    // goes the per-character way first.
    uint32_t widenFrom = 0;
    uint32_t pos = 0;
    while (pos < length) {
        if (widen != nullptr && pos >= widenFrom && length - pos >= utf8widen::kSlack) {
            const uint32_t chunk = length - pos < kWidenChunk ? length - pos : kWidenChunk;
            if (!w.room(2 * chunk + utf8widen::kOverwrite)) {
                break;
            }
            uint32_t written = 0;
            pos += widen(data + pos, chunk, w.p, &written);
            w.p += written;
            widenFrom = pos + 32;
            continue;
        }
        if (data[pos] < 0x80) {
            widenAsciiRun(data, length, pos, w);
            if (pos >= length) {
                break;
            }
        }
        if (!w.room(4)) {
            break;
        }
        const uint8_t b = data[pos];
        if (b < 0x80) {
            w.p[0] = b;
            w.p[1] = 0;
            w.p += 2;
            ++pos;
            continue;
        }
        const uint32_t remaining = length - pos;
        // Well-formed sequences (RFC 3629 section 4: shortest form, at most
        // U+10FFFF; surrogate code points pass as their own units), decoded
        // in place.
        if (b >= 0xC2 && b <= 0xDF && remaining >= 2 && isTrailByte(data[pos + 1])) {
            storeLe16(w.p, static_cast<uint16_t>(((b & 0x1Fu) << 6) | (data[pos + 1] & 0x3Fu)));
            w.p += 2;
            pos += 2;
            continue;
        }
        if (b >= 0xE0 && b <= 0xEF && remaining >= 3 && isTrailByte(data[pos + 1]) &&
            isTrailByte(data[pos + 2]) && (b != 0xE0 || data[pos + 1] >= 0xA0)) {
            storeLe16(w.p, static_cast<uint16_t>(((b & 0x0Fu) << 12) |
                                                 ((data[pos + 1] & 0x3Fu) << 6) |
                                                 (data[pos + 2] & 0x3Fu)));
            w.p += 2;
            pos += 3;
            continue;
        }
        if (b >= 0xF0 && b <= 0xF4 && remaining >= 4 && isTrailByte(data[pos + 1]) &&
            isTrailByte(data[pos + 2]) && isTrailByte(data[pos + 3]) &&
            (b != 0xF0 || data[pos + 1] >= 0x90) && (b != 0xF4 || data[pos + 1] <= 0x8F)) {
            const uint32_t c = ((b & 0x07u) << 18) | ((data[pos + 1] & 0x3Fu) << 12) |
                               ((data[pos + 2] & 0x3Fu) << 6) | (data[pos + 3] & 0x3Fu);
            storeLe16(w.p, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            storeLe16(w.p + 2, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
            w.p += 4;
            pos += 4;
            continue;
        }
        // Invalid: a sequence cut short by the end of the input, a byte that
        // cannot lead, a bad continuation byte, an over-long form or a value
        // above U+10FFFF.
        const uint32_t trail = announcedTrail(b);
        bool cutShort = false;
        if (trail != 0 && trail + 1 > remaining) {
            // Cut short only when what is there could begin the sequence;
            // otherwise the lead byte is simply ill-formed.
            cutShort = true;
            for (uint32_t i = 1; i < remaining; ++i) {
                if (!isTrailByte(data[pos + i])) {
                    cutShort = false;
                }
            }
        }
        if (verbose && !reported) {
            log.logError("Found invalid utf-8 when trying to convert to utf-16.");
            log.logDataUint32("m_errorAction", m_errorAction);
            reported = true;
        }
        m_imperfect = true;
        uint32_t consumed = cutShort ? remaining : 1;
        if (m_errorAction != kActionDrop) {
            w.commit();
            // The handler sees exactly the bad bytes: the cut-off tail, or
            // the one byte that does not begin a well-formed sequence.
            consumed = handleBadUtf8(data + pos, consumed, out, log);
        }
        if (cutShort) {
            break;
        }
        pos += consumed == 0 ? 1 : consumed;
    }
    w.commit();
    return !w.failed();
}

// ---- Error actions ----

void EncodingConvert::emitActionBytes(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (!m_firstPass) {
        (void)out.append(bytes, n);
        return;
    }
    // In the first half of a pivot the bytes belong in the final output as
    // they are: they travel behind the escape FD EF <count>, at most 5 bytes
    // per escape, so longer output is split over several escapes.
    m_escapesWritten = true;
    while (n != 0) {
        uint32_t k = n < 5 ? n : 5;
        uint8_t head[3] = {0xFD, 0xEF, static_cast<uint8_t>(k)};
        (void)out.append(head, 3);
        (void)out.append(bytes, k);
        bytes += k;
        n -= k;
    }
}

void EncodingConvert::convertToAlternate(uint32_t fromPage, const uint8_t* bytes, uint32_t n,
                                         DataBuffer& out, LogBase& log) {
    SavedState saved = saveState();
    const uint32_t target = m_altCodePage != 0 ? m_altCodePage : m_toPage;
    m_errorAction = kActionDrop;
    m_firstPass = false;
    m_secondPass = false;
    DataBuffer alt;
    alt.m_secure = true;  // may hold a secret text: wiped when freed
    (void)EncConvert(fromPage, target, bytes, n, alt, log);
    restoreState(saved);
    m_imperfect = true;
    emitActionBytes(alt.getData(), alt.getSize(), out);
}

void EncodingConvert::handleBadByte(uint8_t b, DataBuffer& out, LogBase& log) {
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            // Written into the UTF-16 stream as text, so that it reaches any
            // target page (through a pivot too) as characters.
            appendHexReferenceUnits(&b, 1, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(m_fromPage, &b, 1, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(&b, 1, out);
            break;
        case kActionByteAsUnit:
            (void)out.appendTwoBytes(b, 0);
            break;
        default:
            break;
    }
}

uint32_t EncodingConvert::handleBadDbcsPair(const uint8_t* pair, DataBuffer& out, LogBase& log) {
    if (!isDoubleBytePage(m_fromPage)) {
        handleBadByte(pair[0], out, log);
        return 1;
    }
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            appendHexReferenceUnits(pair, 2, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(m_fromPage, pair, 2, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(pair, 2, out);
            break;
        default:
            break;
    }
    return 2;
}

void EncodingConvert::handleBadUtf16Unit(const uint8_t* unit, DataBuffer& out, LogBase& log) {
    m_imperfect = true;
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                (void)out.append(m_substitution, m_substitutionLen);
            }
            break;
        case kActionHexReference:
            (void)out.append("&#x", 3);
            appendHexBytes(unit, 2, out);
            (void)out.appendByte(';');
            break;
        case kActionAlternatePage:
            convertToAlternate(1200, unit, 2, out, log);
            break;
        case kActionCopy:
            (void)out.append(unit, 2);
            break;
        default:
            break;
    }
}

uint32_t EncodingConvert::handleBadUtf8(const uint8_t* bytes, uint32_t remaining, DataBuffer& out,
                                        LogBase& log) {
    m_imperfect = true;
    uint32_t n = utf8SequenceLength(bytes, remaining);
    if (n == 0) {
        return 0;
    }
    switch (m_errorAction) {
        case kActionSubstitute:
            if (m_substitutionLen != 0) {
                emitActionBytes(m_substitution, m_substitutionLen, out);
            }
            break;
        case kActionHexReference:
            appendHexReferenceUnits(bytes, n, out);
            break;
        case kActionAlternatePage:
            if (!m_secondPass) {
                convertToAlternate(65001, bytes, n, out, log);
            }
            break;
        case kActionCopy:
            emitActionBytes(bytes, n, out);
            break;
        default:
            break;
    }
    return n;
}

}  // namespace zavora
