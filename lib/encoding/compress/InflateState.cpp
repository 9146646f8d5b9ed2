#include "encoding/compress/InflateState.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvDataSource.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"

namespace zavora {

namespace {

// Entry kinds (0: empty, no code reaches the entry).
constexpr uint8_t kSymbol = 1;
constexpr uint8_t kLink = 0x80;  // low bits: index bits of the next level

// Index bits of a table's first level at most. Codes are at most 15 bits, so
// a second level never needs more than 6 bits and no third level exists.
constexpr uint32_t kRootBitsMax = 9;

// The states of the decoder; the numbers are part of its documented behaviour.
enum : int32_t {
    kZlibHeader = 0,
    kBlockHeader = 1,
    kDynamicHeader = 2,
    kCodeLenLens = 3,
    kCodeLens = 4,
    kRepeat = 5,
    kLitLen = 6,
    kLenExtra = 7,
    kDist = 8,
    kDistExtra = 9,
    kStoredLen = 10,
    kStoredNlen = 11,
    kStoredBytes = 12,
    kZlibTrailer = 13,
};

// RFC 1951 section 3.2.5, indexed by length symbol - 257 and distance symbol.
// Distance symbols 30 and 31 exist only in Deflate64.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kDistBase[32] = {1,     2,     3,     4,     5,     7,     9,    13,
                                    17,    25,    33,    49,    65,    97,    129,  193,
                                    257,   385,   513,   769,   1025,  1537,  2049, 3073,
                                    4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtraBits[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which the code-length code lengths are sent.
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t reverseBits(uint32_t code, uint32_t len) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; ++i) {
        r = (r << 1) | ((code >> i) & 1u);
    }
    return r;
}

// Counts the codes of each length (lenCount[0]: symbols without a code) and
// returns the longest length.
constexpr uint32_t countLengths(const uint8_t* lens, uint32_t count, uint32_t* lenCount) {
    uint32_t longest = 0;
    for (uint32_t s = 0; s < count; ++s) {
        const uint32_t l = lens[s] & 15u;
        lenCount[l]++;
        if (l > longest) {
            longest = l;
        }
    }
    return longest;
}

// Builds a decode table from `count` code lengths (0 = no code) into
// `entries` (null: only compute the size). Returns the number of entries and
// the root mask. Canonical codes as in RFC 1951 section 3.2.2, stored
// bit-reversed. The root level indexes min(longest, 9) bits; longer codes go
// to a second level that indexes the largest remaining length of the codes
// sharing its root entry (at most 6 bits, since codes are at most 15 bits).
// Dynamic blocks pass only sets that isUsableCodeSet accepts, where an
// incomplete set leaves empty entries. The layout stays inside the table for
// any lengths all the same: in an over-subscribed set the code values are cut
// to their length, a later symbol overwrites an earlier one and a link is
// never overwritten by a shorter code.
constexpr uint32_t layoutTable(const uint8_t* lens, uint32_t count, InflateEntry* entries,
                               uint32_t& rootMask) {
    uint32_t lenCount[16] = {};
    const uint32_t longest = countLengths(lens, count, lenCount);
    const uint32_t rootBits = longest < kRootBitsMax ? longest : kRootBitsMax;
    const uint32_t rootSize = 1u << rootBits;
    rootMask = rootSize - 1;
    uint32_t next[16] = {};
    uint32_t code = 0;
    lenCount[0] = 0;
    for (uint32_t l = 1; l < 16; ++l) {
        code = (code + lenCount[l - 1]) << 1;
        next[l] = code;
    }
    // Largest remaining length of the long codes under each root entry.
    uint8_t subMax[1u << kRootBitsMax] = {};
    uint32_t codes[320] = {};
    for (uint32_t s = 0; s < count && s < 320; ++s) {
        const uint32_t l = lens[s] & 15u;
        if (l == 0) {
            continue;
        }
        codes[s] = reverseBits(next[l]++ & ((1u << l) - 1), l);
        if (l > rootBits) {
            const uint32_t r = codes[s] & rootMask;
            if (l - rootBits > subMax[r]) {
                subMax[r] = static_cast<uint8_t>(l - rootBits);
            }
        }
    }
    uint32_t total = rootSize;
    for (uint32_t r = 0; r < rootSize; ++r) {
        if (subMax[r] != 0) {
            if (entries != nullptr) {
                entries[r] = InflateEntry{static_cast<uint8_t>(rootBits),
                                          static_cast<uint8_t>(kLink | subMax[r]),
                                          static_cast<uint16_t>(total)};
            }
            total += 1u << subMax[r];
        }
    }
    if (entries == nullptr) {
        return total;
    }
    for (uint32_t s = 0; s < count && s < 320; ++s) {
        const uint32_t l = lens[s] & 15u;
        if (l == 0) {
            continue;
        }
        const uint32_t c = codes[s];
        if (l <= rootBits) {
            for (uint32_t i = c; i < rootSize; i += 1u << l) {
                if ((entries[i].op & kLink) == 0) {
                    entries[i] = InflateEntry{static_cast<uint8_t>(l), kSymbol,
                                              static_cast<uint16_t>(s)};
                }
            }
        } else {
            const InflateEntry link = entries[c & rootMask];
            const uint32_t subBits = link.op & 0x7Fu;
            const uint32_t rem = l - rootBits;
            for (uint32_t i = c >> rootBits; i < (1u << subBits); i += 1u << rem) {
                entries[link.val + i] =
                    InflateEntry{static_cast<uint8_t>(rem), kSymbol, static_cast<uint16_t>(s)};
            }
        }
    }
    return total;
}

// Whether `count` code lengths make a usable prefix code. Counting the codes
// of each length from the shortest, `left` is the number of unused codes of
// the current length: below zero the lengths claim more codes than exist
// (over-subscribed: some bit patterns would decode to two symbols); above
// zero at the end some patterns decode to nothing (incomplete). Such a code
// is a damaged header that would otherwise decode into wrong data, which a
// raw stream has no checksum to catch. With `partialOk` (the literal/length
// and distance codes) two forms that encoders send are accepted as well: no
// code at all (the distances of a block of literals) and a single code of
// one bit.
constexpr bool isUsableCodeSet(const uint8_t* lens, uint32_t count, bool partialOk) {
    uint32_t lenCount[16] = {};
    const uint32_t longest = countLengths(lens, count, lenCount);
    if (longest == 0) {
        return partialOk;
    }
    int32_t left = 1;
    for (uint32_t l = 1; l < 16; ++l) {
        left = 2 * left - static_cast<int32_t>(lenCount[l]);
        if (left < 0) {
            return false;
        }
    }
    return left == 0 || (partialOk && longest == 1);
}

// A decode table allocated with malloc; null when memory runs out.
InflateEntry* buildDecodeTable(const uint8_t* lens, uint32_t count, uint32_t& rootMask) {
    const uint32_t n = layoutTable(lens, count, nullptr, rootMask);
    auto* t = static_cast<InflateEntry*>(std::calloc(n, sizeof(InflateEntry)));
    if (t == nullptr) {
        return nullptr;
    }
    layoutTable(lens, count, t, rootMask);
    return t;
}

void freeDecodeTable(InflateEntry*& slot) {
    std::free(slot);
    slot = nullptr;
}

// The fixed Huffman code of RFC 1951 section 3.2.6, built at compile time and
// shared by every decoder.
struct FixedTables {
    std::array<InflateEntry, 512> lit{};
    std::array<InflateEntry, 32> dist{};
    uint32_t litMask = 0;
    uint32_t distMask = 0;
};

constexpr FixedTables makeFixedTables() {
    FixedTables f;
    uint8_t lens[288] = {};
    for (uint32_t i = 0; i < 288; ++i) {
        lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    }
    layoutTable(lens, 288, f.lit.data(), f.litMask);
    uint8_t dl[32] = {};
    for (auto& l : dl) {
        l = 5;
    }
    layoutTable(dl, 32, f.dist.data(), f.distMask);
    return f;
}

constexpr FixedTables kFixed = makeFixedTables();
static_assert(kFixed.litMask == 511 && kFixed.distMask == 31);

// Next symbol from the bit buffer: the symbol (bits consumed), -1 when the
// buffer does not yet hold the whole code, -2 for an invalid code. An empty
// entry reached with fewer bits than its index uses may still be the prefix of
// a valid code, so it asks for more input rather than failing.
int32_t decodeSymbol(uint64_t& bitBuf, uint32_t& bitCount, const InflateEntry* t,
                     uint32_t mask) {
    const InflateEntry e = t[bitBuf & mask];
    const uint32_t rootBits = static_cast<uint32_t>(__builtin_popcount(mask));
    if (e.op == kSymbol) {
        if (e.bits > bitCount) {
            return -1;
        }
        bitBuf >>= e.bits;
        bitCount -= e.bits;
        return e.val;
    }
    if ((e.op & kLink) != 0) {
        const uint32_t subBits = e.op & 0x7Fu;
        const InflateEntry e2 = t[e.val + ((bitBuf >> e.bits) & ((1u << subBits) - 1))];
        if (e2.op == kSymbol) {
            if (e.bits + e2.bits > bitCount) {
                return -1;
            }
            bitBuf >>= e.bits + e2.bits;
            bitCount -= e.bits + e2.bits;
            return e2.val;
        }
        return bitCount < rootBits + subBits ? -1 : -2;
    }
    return bitCount < rootBits ? -1 : -2;
}

// Hands decoded bytes to an output sink through its progress-monitor write.
class OutputSinkAdapter : public InflateSink {
public:
    OutputSinkAdapter(_zvOutput* out, ProgressMonitor* pm) : m_out(out), m_pm(pm) {}
    bool inflateOutput(const uint8_t* data, uint32_t n, LogBase& log) override {
        return m_out->writeBytesPM(data, n, m_pm, log);
    }

private:
    _zvOutput* m_out;
    ProgressMonitor* m_pm;
};

}  // namespace

InflateState::InflateState(const InflateOptions& options)
    : m_computeCrc32(options.computeCrc32),
      m_state(options.zlibWrapper ? kStateZlibHeader : kStateBlockHeader),
      m_windowSize(options.deflate64 ? kDeflate64Window : kDefaultWindow) {}

InflateState::~InflateState() {
    freeBlockTables();
    freeDecodeTable(m_codeLenTable);
    std::free(m_window);
    m_window = nullptr;
}

void InflateState::freeFixedTables() {}

void InflateState::freeBlockTables() {
    freeDecodeTable(m_litOwned);
    freeDecodeTable(m_distOwned);
    m_litTable = nullptr;
    m_distTable = nullptr;
}

bool InflateState::fail(int32_t errNum, LogBase& log) {
    log.logDataLong("decodeErrNum", errNum);
    log.logError("inflate decode error.");
    m_failed = true;
    return false;
}

void InflateState::refill() {
    while (m_bitCount < 56 && m_in < m_inEnd) {
        m_bitBuf |= static_cast<uint64_t>(*m_in++) << m_bitCount;
        m_bitCount += 8;
    }
}

bool InflateState::flushWindow(LogBase& log) {
    if (m_writePos > m_flushedPos) {
        const uint32_t n = m_writePos - m_flushedPos;
        if (!m_sink->inflateOutput(m_window + m_flushedPos, n, log)) {
            return false;
        }
        m_totalOut += n;
        if (m_computeCrc32) {
            m_outCrc.updateCrc(m_window + m_flushedPos, n);
        }
    }
    m_flushedPos = m_writePos;
    if (m_writePos == static_cast<uint32_t>(m_windowSize)) {
        m_writePos = 0;
        m_flushedPos = 0;
        m_windowFilled = true;
    }
    return true;
}

bool InflateState::putByte(uint8_t b, int32_t errNum, LogBase& log) {
    m_window[m_writePos++] = b;
    if (m_writePos == static_cast<uint32_t>(m_windowSize) && !flushWindow(log)) {
        return fail(errNum, log);
    }
    return true;
}

// Copies a match of `len` bytes from `dist` back, in runs that stop at the end
// of the ring (where the full window is flushed). A distance shorter than the
// length repeats the bytes it has just written.
bool InflateState::copyMatch(uint32_t dist, uint32_t len, LogBase& log) {
    const uint32_t wsize = static_cast<uint32_t>(m_windowSize);
    while (len > 0) {
        const uint32_t src = (m_writePos - dist) & (wsize - 1);
        uint32_t n = len;
        if (wsize - m_writePos < n) {
            n = wsize - m_writePos;
        }
        if (wsize - src < n) {
            n = wsize - src;
        }
        uint8_t* d = m_window + m_writePos;
        const uint8_t* s = m_window + src;
        if (src >= m_writePos || m_writePos - src >= n) {
            std::memmove(d, s, n);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                d[i] = s[i];
            }
        }
        m_writePos += n;
        len -= n;
        if (m_writePos == wsize && !flushWindow(log)) {
            return fail(kErrWriteMatch, log);
        }
    }
    return true;
}

bool InflateState::decodeBytes(const uint8_t* data, uint32_t n, int32_t& leftover,
                               InflateSink& sink, LogBase& log) {
    leftover = 0;
    if (m_failed) {
        log.logError("inflate decode error.");
        return false;
    }
    if (m_windowSize != kDefaultWindow && m_windowSize != kDeflate64Window) {
        m_windowSize = kDefaultWindow;
    }
    if (m_window == nullptr) {
        m_window = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(m_windowSize)));
        if (m_window == nullptr) {
            return false;
        }
    }
    if (m_done) {
        leftover = static_cast<int32_t>(n);
        return true;
    }
    m_in = data;
    m_inEnd = data == nullptr ? data : data + n;
    m_sink = &sink;
    const bool ok = run(log);
    if (ok) {
        if (!flushWindow(log)) {
            log.logError("Failed to flush to output.");
            m_failed = true;
            m_in = m_inEnd = nullptr;
            m_sink = nullptr;
            return false;
        }
        if (m_done) {
            leftover = static_cast<int32_t>((m_inEnd - m_in) + m_bitCount / 8);
        }
    }
    m_in = m_inEnd = nullptr;
    m_sink = nullptr;
    return ok;
}

bool InflateState::inflateBlock(const uint8_t* data, uint32_t n, int32_t& leftover,
                                _zvOutput* out, ProgressMonitor* pm, LogBase& log) {
    leftover = 0;
    if (out == nullptr) {
        return false;
    }
    OutputSinkAdapter sink(out, pm);
    return decodeBytes(data, n, leftover, sink, log);
}

bool InflateState::inflateSource(_zvDataSource* src, uint32_t chunkSize, _zvOutput* out,
                                 _zvIoParams& params, uint32_t readTimeoutMs, LogBase& log) {
    LogContextExitor ctx(log, "inflateSource");
    if (src == nullptr || out == nullptr) {
        return false;
    }
    uint32_t size = chunkSize == 0 ? 32768u : chunkSize;
    if (size < 256) {
        size = 256;
    } else if (size > 262144) {
        size = 262144;
    }
    auto* buf = static_cast<uint8_t*>(std::malloc(size));
    for (int tries = 0; buf == nullptr && tries < 2; ++tries) {
        size /= 2;
        buf = static_cast<uint8_t*>(std::malloc(size));
    }
    if (buf == nullptr) {
        return false;
    }
    ProgressMonitor* pm = params.m_progressMonitor;
    out->beginPerfChunk(pm, log);
    bool ok = false;
    for (;;) {
        uint32_t count = 0;
        bool eos = false;
        if (!src->readSource(buf, size, count, eos, params, readTimeoutMs, log)) {
            log.logError("Data source read failed.");
            break;
        }
        if (count == 0) {
            log.logError("Compressed data ended before the end of the deflate stream.");
            break;
        }
        if (pm != nullptr && pm->pollAbort(log)) {
            log.logError("aborted by application callback.");
            break;
        }
        int32_t leftover = 0;
        if (!inflateBlock(buf, count, leftover, out, pm, log)) {
            log.logError("inflateBlock failed.");
            break;
        }
        if (m_done) {
            if (leftover != 0 && !src->seekRelative(-static_cast<int64_t>(leftover), log)) {
                log.logError("Failed to move the source back to the end of the deflate stream.");
                break;
            }
            ok = true;
            break;
        }
        if (pm != nullptr && pm->pollAbort(log)) {
            log.logError("aborted by application callback.");
            break;
        }
        if (eos) {
            log.logError("Compressed data ended before the end of the deflate stream.");
            break;
        }
    }
    out->endPerfChunk(pm, log);
    std::free(buf);
    return ok;
}

// The literal/length loop for the common case: plenty of input, so a refill
// of the 64-bit buffer is one unaligned load and every code with its extra
// bits is complete. Works on local copies (window stores would otherwise
// force the fields to be reloaded) and returns to the general loop at the end
// of the block, near the end of the input, or on an invalid code.
bool InflateState::fastLiterals(LogBase& log) {
    uint64_t bb = m_bitBuf;
    uint32_t bc = m_bitCount;
    const uint8_t* in = m_in;
    const uint8_t* const inEnd = m_inEnd;
    uint8_t* const window = m_window;
    const uint32_t wsize = static_cast<uint32_t>(m_windowSize);
    uint32_t wpos = m_writePos;
    const InflateEntry* const lit = m_litTable;
    const uint32_t litMask = m_litMask;
    const InflateEntry* const dist = m_distTable;
    const uint32_t distMask = m_distMask;
    const bool d64 = wsize == static_cast<uint32_t>(kDeflate64Window);
    bool filled = m_windowFilled;

    auto sync = [&]() {
        m_bitBuf = bc < 64 ? (bb & ((uint64_t{1} << bc) - 1)) : bb;
        m_bitCount = bc;
        m_in = in;
        m_writePos = wpos;
    };
    auto reload = [&]() {
        bb = m_bitBuf;
        bc = m_bitCount;
        wpos = m_writePos;
        filled = m_windowFilled;
    };

    while (inEnd - in >= 16) {
        bb |= loadLe64(in) << bc;
        in += (63 - bc) >> 3;
        bc |= 56;

        InflateEntry e = lit[bb & litMask];
        if (e.op != kSymbol) {
            if ((e.op & kLink) == 0) {
                break;
            }
            const InflateEntry e2 =
                lit[e.val + ((bb >> e.bits) & ((1u << (e.op & 0x7Fu)) - 1))];
            if (e2.op != kSymbol) {
                break;
            }
            bb >>= e.bits;
            bc -= e.bits;
            e = e2;
        }
        bb >>= e.bits;
        bc -= e.bits;
        const uint32_t sym = e.val;
        if (sym < 256) {
            window[wpos++] = static_cast<uint8_t>(sym);
            if (wpos == wsize) {
                sync();
                if (!flushWindow(log)) {
                    return fail(kErrWriteLiteral, log);
                }
                reload();
            }
            continue;
        }
        if (sym == 256) {
            sync();
            freeBlockTables();
            m_state = kBlockHeader;
            return true;
        }
        if (sym > 285) {
            continue;
        }
        uint32_t len;
        if (sym == 285 && d64) {
            len = 3 + static_cast<uint32_t>(bb & 0xFFFFu);
            bb >>= 16;
            bc -= 16;
        } else {
            const uint32_t x = kLenExtraBits[sym - 257];
            len = kLenBase[sym - 257] + static_cast<uint32_t>(bb & ((1u << x) - 1));
            bb >>= x;
            bc -= x;
        }
        if (bc < 32) {
            bb |= loadLe64(in) << bc;
            in += (63 - bc) >> 3;
            bc |= 56;
        }
        e = dist[bb & distMask];
        if (e.op != kSymbol) {
            if ((e.op & kLink) == 0) {
                sync();
                return fail(kErrDistanceCode, log);
            }
            const InflateEntry e2 =
                dist[e.val + ((bb >> e.bits) & ((1u << (e.op & 0x7Fu)) - 1))];
            if (e2.op != kSymbol) {
                sync();
                return fail(kErrDistanceCode, log);
            }
            bb >>= e.bits;
            bc -= e.bits;
            e = e2;
        }
        bb >>= e.bits;
        bc -= e.bits;
        const uint32_t dsym = e.val;
        if (dsym >= 32 || (dsym >= 30 && !d64)) {
            sync();
            return fail(kErrDistanceCode, log);
        }
        const uint32_t x = kDistExtraBits[dsym];
        const uint32_t d = kDistBase[dsym] + static_cast<uint32_t>(bb & ((1u << x) - 1));
        bb >>= x;
        bc -= x;
        if (d > (filled ? wsize : wpos)) {
            sync();
            return fail(kErrDistanceTooFar, log);
        }
        if (wpos >= d && len <= wsize - wpos) {
            uint8_t* dst = window + wpos;
            const uint8_t* src = dst - d;
            if (d >= len) {
                std::memcpy(dst, src, len);
            } else if (d == 1) {
                std::memset(dst, *src, len);
            } else {
                uint32_t i = 0;
                if (d >= 8) {
                    for (; i + 8 <= len; i += 8) {
                        std::memcpy(dst + i, src + i, 8);
                    }
                }
                for (; i < len; ++i) {
                    dst[i] = src[i];
                }
            }
            wpos += len;
            if (wpos == wsize) {
                sync();
                if (!flushWindow(log)) {
                    return fail(kErrWriteMatch, log);
                }
                reload();
            }
        } else {
            sync();
            if (!copyMatch(d, len, log)) {
                return false;
            }
            reload();
        }
    }
    sync();
    return true;
}

bool InflateState::run(LogBase& log) {
    const bool d64 = m_windowSize == kDeflate64Window;
    for (;;) {
        refill();
        switch (m_state) {
            case kZlibHeader: {
                m_zlibHeaderSeen = true;
                if (m_bitCount < 16) {
                    return true;
                }
                const uint32_t cmf = static_cast<uint32_t>(m_bitBuf & 0xFF);
                const uint32_t flg = static_cast<uint32_t>((m_bitBuf >> 8) & 0xFF);
                m_bitBuf >>= 16;
                m_bitCount -= 16;
                if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 ||
                    (cmf * 256 + flg) % 31 != 0) {
                    log.logDataHex32("zlib_header", cmf * 256 + flg);
                    return fail(kErrZlibHeader, log);
                }
                m_state = kBlockHeader;
                break;
            }
            case kBlockHeader: {
                if (m_lastBlock) {
                    if (m_zlibHeaderSeen) {
                        m_state = kZlibTrailer;
                        break;
                    }
                    m_done = true;
                    return true;
                }
                if (m_bitCount < 3) {
                    return true;
                }
                m_lastBlock = (m_bitBuf & 1) != 0;
                const uint32_t type = static_cast<uint32_t>((m_bitBuf >> 1) & 3);
                m_bitBuf >>= 3;
                m_bitCount -= 3;
                if (type == 0) {
                    const uint32_t drop = m_bitCount & 7u;
                    m_bitBuf >>= drop;
                    m_bitCount -= drop;
                    m_state = kStoredLen;
                } else if (type == 1) {
                    m_litTable = kFixed.lit.data();
                    m_litMask = kFixed.litMask;
                    m_distTable = kFixed.dist.data();
                    m_distMask = kFixed.distMask;
                    m_state = kLitLen;
                } else if (type == 2) {
                    m_state = kDynamicHeader;
                } else {
                    return fail(kErrBlockType, log);
                }
                break;
            }
            case kDynamicHeader: {
                if (m_bitCount < 14) {
                    return true;
                }
                m_litCount = static_cast<int32_t>(m_bitBuf & 0x1F) + 257;
                m_distCount = static_cast<int32_t>((m_bitBuf >> 5) & 0x1F) + 1;
                m_codeLenCount = static_cast<int32_t>((m_bitBuf >> 10) & 0x0F) + 4;
                m_bitBuf >>= 14;
                m_bitCount -= 14;
                std::memset(m_codeLenLengths, 0, sizeof(m_codeLenLengths));
                m_index = 0;
                m_state = kCodeLenLens;
                break;
            }
            case kCodeLenLens: {
                while (m_index < m_codeLenCount && m_bitCount >= 3) {
                    m_codeLenLengths[kCodeLenOrder[m_index++]] =
                        static_cast<uint8_t>(m_bitBuf & 7);
                    m_bitBuf >>= 3;
                    m_bitCount -= 3;
                }
                if (m_index < m_codeLenCount) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (!isUsableCodeSet(m_codeLenLengths, 19, false)) {
                    log.logError("Invalid code lengths of the code-length code.");
                    return fail(kErrCodeLengthSet, log);
                }
                freeDecodeTable(m_codeLenTable);
                m_codeLenTable = buildDecodeTable(m_codeLenLengths, 19, m_codeLenMask);
                if (m_codeLenTable == nullptr) {
                    return fail(kErrNoTable, log);
                }
                m_index = 0;
                m_state = kCodeLens;
                break;
            }
            case kCodeLens: {
                const int32_t total = m_litCount + m_distCount;
                if (m_index >= total) {
                    // Checked in this order so that a header with several
                    // faults is reported by its first.
                    if (m_lengths[256] == 0) {
                        log.logError("The literal/length code has no end-of-block code.");
                        return fail(kErrNoEndOfBlock, log);
                    }
                    if (!isUsableCodeSet(m_lengths, static_cast<uint32_t>(m_litCount), true)) {
                        log.logError("Invalid literal/length code lengths.");
                        return fail(kErrLitLenSet, log);
                    }
                    if (!isUsableCodeSet(m_lengths + m_litCount, static_cast<uint32_t>(m_distCount),
                                         true)) {
                        log.logError("Invalid distance code lengths.");
                        return fail(kErrDistanceSet, log);
                    }
                    freeBlockTables();
                    m_litOwned = buildDecodeTable(m_lengths, static_cast<uint32_t>(m_litCount),
                                                  m_litMask);
                    m_distOwned = buildDecodeTable(m_lengths + m_litCount,
                                                   static_cast<uint32_t>(m_distCount), m_distMask);
                    freeDecodeTable(m_codeLenTable);
                    if (m_litOwned == nullptr || m_distOwned == nullptr) {
                        freeBlockTables();
                        return fail(kErrNoTable, log);
                    }
                    m_litTable = m_litOwned;
                    m_distTable = m_distOwned;
                    m_state = kLitLen;
                    break;
                }
                const int32_t sym =
                    decodeSymbol(m_bitBuf, m_bitCount, m_codeLenTable, m_codeLenMask);
                if (sym == -1) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (sym < 0) {
                    return fail(kErrCodeLengthCode, log);
                }
                if (sym < 16) {
                    m_lengths[m_index++] = static_cast<uint8_t>(sym);
                    break;
                }
                if (sym == 16) {
                    if (m_index == 0) {
                        log.logError("Code length repeat with no previous length.");
                        return fail(kErrLengthRepeat, log);
                    }
                    m_repeatBits = 2;
                    m_repeatBase = 3;
                    m_repeatValue = m_lengths[m_index - 1];
                } else if (sym == 17) {
                    m_repeatBits = 3;
                    m_repeatBase = 3;
                    m_repeatValue = 0;
                } else {
                    m_repeatBits = 7;
                    m_repeatBase = 11;
                    m_repeatValue = 0;
                }
                m_state = kRepeat;
                break;
            }
            case kRepeat: {
                if (m_bitCount < static_cast<uint32_t>(m_repeatBits)) {
                    return true;
                }
                int32_t count = static_cast<int32_t>(m_bitBuf & ((1u << m_repeatBits) - 1)) +
                                m_repeatBase;
                m_bitBuf >>= m_repeatBits;
                m_bitCount -= static_cast<uint32_t>(m_repeatBits);
                if (count > m_litCount + m_distCount - m_index) {
                    log.logError("Code length repeat past the end of the code lengths.");
                    return fail(kErrLengthRepeat, log);
                }
                while (count-- > 0) {
                    m_lengths[m_index++] = static_cast<uint8_t>(m_repeatValue);
                }
                m_state = kCodeLens;
                break;
            }
            case kLitLen: {
                if (m_litTable == nullptr || m_distTable == nullptr) {
                    return fail(kErrNoTable, log);
                }
                if (m_inEnd - m_in >= 16) {
                    if (!fastLiterals(log)) {
                        return false;
                    }
                    if (m_state != kLitLen) {
                        break;
                    }
                    // Near the end of the input, or an invalid code that the
                    // general path below reports.
                }
                const int32_t sym = decodeSymbol(m_bitBuf, m_bitCount, m_litTable, m_litMask);
                if (sym == -1) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (sym < 0) {
                    return fail(kErrLitLenCode, log);
                }
                if (sym < 256) {
                    if (!putByte(static_cast<uint8_t>(sym), kErrWriteLiteral, log)) {
                        return false;
                    }
                } else if (sym == 256) {
                    freeBlockTables();
                    m_state = kBlockHeader;
                } else if (sym <= 285) {
                    m_symbol = sym;
                    m_state = kLenExtra;
                }
                break;
            }
            case kLenExtra: {
                uint32_t extra;
                uint32_t base;
                if (m_symbol == 285 && d64) {
                    extra = 16;
                    base = 3;
                } else {
                    extra = kLenExtraBits[m_symbol - 257];
                    base = kLenBase[m_symbol - 257];
                }
                if (m_bitCount < extra) {
                    return true;
                }
                m_copyLength = base + static_cast<uint32_t>(m_bitBuf & ((1u << extra) - 1));
                m_bitBuf >>= extra;
                m_bitCount -= extra;
                m_state = kDist;
                break;
            }
            case kDist: {
                const int32_t sym =
                    decodeSymbol(m_bitBuf, m_bitCount, m_distTable, m_distMask);
                if (sym == -1) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (sym < 0 || sym >= 32 || (sym >= 30 && !d64)) {
                    return fail(kErrDistanceCode, log);
                }
                m_symbol = sym;
                m_state = kDistExtra;
                break;
            }
            case kDistExtra: {
                const uint32_t extra = kDistExtraBits[m_symbol];
                if (m_bitCount < extra) {
                    return true;
                }
                const uint32_t d =
                    kDistBase[m_symbol] + static_cast<uint32_t>(m_bitBuf & ((1u << extra) - 1));
                m_bitBuf >>= extra;
                m_bitCount -= extra;
                if (d > (m_windowFilled ? static_cast<uint32_t>(m_windowSize) : m_writePos)) {
                    return fail(kErrDistanceTooFar, log);
                }
                m_state = kLitLen;
                if (!copyMatch(d, m_copyLength, log)) {
                    return false;
                }
                break;
            }
            case kStoredLen: {
                if (m_bitCount < 16) {
                    return true;
                }
                m_storedLength = static_cast<uint32_t>(m_bitBuf & 0xFFFF);
                m_bitBuf >>= 16;
                m_bitCount -= 16;
                m_state = kStoredNlen;
                break;
            }
            case kStoredNlen: {
                if (m_bitCount < 16) {
                    return true;
                }
                const uint32_t nlen = static_cast<uint32_t>(m_bitBuf & 0xFFFF);
                m_bitBuf >>= 16;
                m_bitCount -= 16;
                if (nlen != (~m_storedLength & 0xFFFFu)) {
                    return fail(kErrStoredLength, log);
                }
                m_state = m_storedLength == 0 ? kBlockHeader : kStoredBytes;
                break;
            }
            case kStoredBytes: {
                // Whole bytes still in the bit buffer first (it is byte aligned
                // here), then straight from the input in runs.
                while (m_storedLength > 0 && m_bitCount >= 8) {
                    const auto b = static_cast<uint8_t>(m_bitBuf & 0xFF);
                    m_bitBuf >>= 8;
                    m_bitCount -= 8;
                    m_storedLength--;
                    if (!putByte(b, kErrWriteStored, log)) {
                        return false;
                    }
                }
                while (m_storedLength > 0 && m_in < m_inEnd) {
                    uint32_t n = m_storedLength;
                    const auto avail = static_cast<uint32_t>(m_inEnd - m_in);
                    if (avail < n) {
                        n = avail;
                    }
                    const uint32_t room = static_cast<uint32_t>(m_windowSize) - m_writePos;
                    if (room < n) {
                        n = room;
                    }
                    std::memcpy(m_window + m_writePos, m_in, n);
                    m_in += n;
                    m_writePos += n;
                    m_storedLength -= n;
                    if (m_writePos == static_cast<uint32_t>(m_windowSize) && !flushWindow(log)) {
                        return fail(kErrWriteStored, log);
                    }
                }
                if (m_storedLength > 0) {
                    return true;
                }
                m_state = kBlockHeader;
                break;
            }
            case kZlibTrailer: {
                const uint32_t drop = m_bitCount & 7u;
                m_bitBuf >>= drop;
                m_bitCount -= drop;
                if (m_bitCount < 32) {
                    return true;
                }
                const auto v = static_cast<uint32_t>(m_bitBuf & 0xFFFFFFFFu);
                m_bitBuf >>= 32;
                m_bitCount -= 32;
                m_trailerAdler = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) |
                                 (v << 24);
                m_done = true;
                return true;
            }
            default:
                return fail(kErrNoTable, log);
        }
    }
}

}  // namespace zavora
