#include "encoding/compress/InflateState.h"

#include <algorithm>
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
#include "core/os/CpuFeatures.h"

namespace zavora {

namespace {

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
constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtraBits[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which the code-length code lengths are sent.
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A decode table entry is 32 bits:
//   bits 0-7    the bits the entry consumes: its whole code (root bits
//               included when it sits in a second level) plus the extra bits
//               of a length or distance (a link: the root bits)
//   bits 8-11   the length of its whole code (a link: the index bits of its
//               second level)
//   bits 12-15  what it is: a literal, a link to a second level, a symbol the
//               fast loop leaves to the careful decoder, or no code at all;
//               none of these is a length or a distance
//   bits 16-31  the literal, the length or distance base, the offset of the
//               second level, or the symbol
// so that a single look-up yields a literal, or a length or distance with the
// count and place of its extra bits.
constexpr uint32_t kLiteral = 0x1000;
constexpr uint32_t kLink = 0x2000;
constexpr uint32_t kSpecial = 0x4000;  // end of block, 286 and 287, distances 30 and 31
constexpr uint32_t kEmpty = 0x8000;
constexpr uint32_t kNotLengthOrLiteral = kLink | kSpecial | kEmpty;

constexpr uint32_t entryConsumed(uint32_t e) { return e & 0xFFu; }
constexpr uint32_t entryCodeBits(uint32_t e) { return (e >> 8) & 0xFu; }
constexpr uint32_t entryValue(uint32_t e) { return e >> 16; }

// Index bits of a table's first level at most. Codes are at most 15 bits, so
// a second level of the literal/length table needs at most 4 bits.
constexpr uint32_t kLitRootBits = 11;
constexpr uint32_t kDistRootBits = 8;
constexpr uint32_t kCodeLenRootBits = 7;

// Code-length symbols 16, 17 and 18: the extra bits of their repeat count and
// its base (16 repeats the previous length, 17 and 18 a zero).
struct RepeatCode {
    uint8_t extraBits;
    uint8_t base;
};
constexpr RepeatCode kRepeatCodes[3] = {{2, 3}, {3, 3}, {7, 11}};

enum class TableKind { kCodeLen, kLitLen, kDist };

// The entry of symbol s before its code bits are added.
constexpr uint32_t symbolEntry(TableKind kind, uint32_t s, bool d64) {
    if (kind == TableKind::kCodeLen) {
        return (s << 16) | kLiteral;
    }
    if (kind == TableKind::kDist) {
        if (s >= 32 || (s >= 30 && !d64)) {
            return (s << 16) | kSpecial;
        }
        return (kDistBase[s] << 16) | kDistExtraBits[s];
    }
    if (s < 256) {
        return (s << 16) | kLiteral;
    }
    if (s == 256 || s > 285) {
        return (s << 16) | kSpecial;
    }
    if (s == 285 && d64) {
        return (3u << 16) | 16u;  // Deflate64: 3 + 16 extra bits
    }
    return (static_cast<uint32_t>(kLenBase[s - 257]) << 16) | kLenExtraBits[s - 257];
}

// Each byte with its bits in the opposite order.
constexpr std::array<uint8_t, 256> kByteReversed = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            r = (r << 1) | ((b >> i) & 1u);
        }
        t[b] = static_cast<uint8_t>(r);
    }
    return t;
}();

// The low `len` bits of code (len at most 16) in the opposite order.
constexpr uint32_t reverseBits(uint32_t code, uint32_t len) {
    const uint32_t r16 =
        (uint32_t{kByteReversed[code & 0xFFu]} << 8) | kByteReversed[(code >> 8) & 0xFFu];
    return r16 >> (16 - len);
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

// Builds a decode table from `count` code lengths (0 = no code, count at
// most 320) into `entries`, which hold `capacity` of them. Returns the number
// of entries the table needs (nothing is written when that is more than the
// capacity) and sets the root bits. Canonical codes as in RFC 1951 section
// 3.2.2, stored bit-reversed. The root level indexes min(longest,
// rootBitsMax) bits; longer codes go to a second level that indexes the
// largest remaining length of the codes sharing its root entry. The root is
// repeated up to 2^rootBitsMax entries all the same, so that it can also be
// indexed by rootBitsMax bits whatever the longest code. Dynamic
// blocks pass only sets that isUsableCodeSet accepts, where an incomplete set
// leaves empty entries. The layout stays inside the table for any lengths
// all the same: in an over-subscribed set the code values are cut to their
// length, a later code overwrites an earlier one and a link is never
// overwritten by a shorter code.
//
// The root level is filled by length: the codes of length l are set in its
// first 2^l entries, which are then copied after themselves to make the
// first 2^(l+1), so that each code is written once and repeated by wide
// copies.
constexpr uint32_t layoutTable(const uint8_t* lens, uint32_t count, TableKind kind, bool d64,
                               uint32_t rootBitsMax, uint32_t* entries, uint32_t capacity,
                               uint32_t& rootBits) {
    if (count > 320) {
        count = 320;
    }
    uint32_t lenCount[16] = {};
    const uint32_t longest = countLengths(lens, count, lenCount);
    rootBits = longest < rootBitsMax ? longest : rootBitsMax;
    const uint32_t rootSize = 1u << rootBits;
    const uint32_t rootMask = rootSize - 1;
    uint32_t next[16] = {};
    uint32_t code = 0;
    lenCount[0] = 0;
    // The symbols with a code, by length and then by symbol: those of length
    // l start at first[l].
    uint32_t first[17] = {};
    for (uint32_t l = 1; l < 16; ++l) {
        code = (code + lenCount[l - 1]) << 1;
        next[l] = code;
        first[l + 1] = first[l] + lenCount[l];
    }
    uint16_t sorted[320] = {};
    {
        uint32_t at[16] = {};
        for (uint32_t l = 1; l < 16; ++l) {
            at[l] = first[l];
        }
        for (uint32_t s = 0; s < count; ++s) {
            const uint32_t l = lens[s] & 15u;
            if (l != 0) {
                sorted[at[l]++] = static_cast<uint16_t>(s);
            }
        }
    }
    // The codes longer than the root, and the largest remaining length of
    // those under each root entry; the root entries that lead to a second
    // level, in the order first met.
    uint8_t subMax[1u << kLitRootBits] = {};
    uint32_t longCodes[320] = {};
    uint16_t linkRoots[320] = {};
    uint32_t linkCount = 0;
    for (uint32_t l = rootBits + 1; l < 16; ++l) {
        for (uint32_t i = first[l]; i < first[l + 1]; ++i) {
            const uint32_t c = reverseBits(next[l]++ & ((1u << l) - 1), l);
            longCodes[i] = c;
            const uint32_t r = c & rootMask;
            if (subMax[r] == 0) {
                linkRoots[linkCount++] = static_cast<uint16_t>(r);
            }
            if (l - rootBits > subMax[r]) {
                subMax[r] = static_cast<uint8_t>(l - rootBits);
            }
        }
    }
    uint32_t total = 1u << rootBitsMax;
    for (uint32_t k = 0; k < linkCount; ++k) {
        total += 1u << subMax[linkRoots[k]];
    }
    if (total > capacity) {
        return total;
    }
    // A complete code leaves no entry of a second level unwritten; any
    // other set starts them empty.
    int32_t left = 1;
    for (uint32_t l = 1; l < 16 && left >= 0; ++l) {
        left = 2 * left - static_cast<int32_t>(lenCount[l]);
    }
    const bool complete = left == 0;
    // The root: empty entries doubled along with the codes, then the links
    // over them, so that a link is never overwritten, then the longer codes
    // in their second levels.
    entries[0] = kEmpty;
    for (uint32_t l = 1; l <= rootBits; ++l) {
        const uint32_t half = 1u << (l - 1);
        std::copy(entries, entries + half, entries + half);
        for (uint32_t i = first[l]; i < first[l + 1]; ++i) {
            const uint32_t s = sorted[i];
            entries[reverseBits(next[l]++ & ((1u << l) - 1), l)] =
                symbolEntry(kind, s, d64) + (l << 8) + l;
        }
    }
    for (uint32_t l = rootBits + 1; l <= rootBitsMax; ++l) {
        const uint32_t half = 1u << (l - 1);
        std::copy(entries, entries + half, entries + half);
    }
    if (linkCount == 0) {
        return total;
    }
    for (uint32_t k = 0, sub = rootSize; k < linkCount; ++k) {
        const uint32_t r = linkRoots[k];
        entries[r] = (sub << 16) | kLink | (uint32_t{subMax[r]} << 8) | rootBits;
        for (uint32_t i = 0; i < (1u << subMax[r]) && !complete; ++i) {
            entries[sub + i] = kEmpty;
        }
        sub += 1u << subMax[r];
    }
    for (uint32_t i = first[rootBits + 1]; i < first[16]; ++i) {
        const uint32_t s = sorted[i];
        const uint32_t l = lens[s] & 15u;
        const uint32_t c = longCodes[i];
        const uint32_t link = entries[c & rootMask];
        const uint32_t subBits = entryCodeBits(link);
        const uint32_t rem = l - rootBits;
        const uint32_t e = symbolEntry(kind, s, d64) + (l << 8) + l;
        for (uint32_t j = c >> rootBits; j < (1u << subBits); j += 1u << rem) {
            entries[entryValue(link) + j] = e;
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

// The fixed Huffman code of RFC 1951 section 3.2.6, built at compile time and
// shared by every decoder; Deflate64 reads length symbol 285 and distance
// symbols 30 and 31 its own way, so it has its own pair.
struct FixedTables {
    std::array<uint32_t, 1u << kLitRootBits> lit{};
    std::array<uint32_t, 1u << kDistRootBits> dist{};
    uint32_t litBits = 0;
    uint32_t distBits = 0;
};

constexpr FixedTables makeFixedTables(bool d64) {
    FixedTables f;
    uint8_t lens[288] = {};
    for (uint32_t i = 0; i < 288; ++i) {
        lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    }
    layoutTable(lens, 288, TableKind::kLitLen, d64, kLitRootBits, f.lit.data(), f.lit.size(),
                f.litBits);
    uint8_t dl[32] = {};
    for (auto& l : dl) {
        l = 5;
    }
    layoutTable(dl, 32, TableKind::kDist, d64, kDistRootBits, f.dist.data(), f.dist.size(),
                f.distBits);
    return f;
}

constexpr FixedTables kFixed = makeFixedTables(false);
constexpr FixedTables kFixed64 = makeFixedTables(true);
static_assert(kFixed.litBits == 9 && kFixed.distBits == 5);

// Next entry from the bit buffer, its code bits consumed (the extra bits of a
// length or distance are left in the buffer): 1 with `entry` set, 0 when the
// buffer does not yet hold the whole code, -1 for an invalid code. An empty
// entry reached with fewer bits than its index uses may still be the prefix
// of a valid code, so it asks for more input rather than failing.
int32_t decodeEntry(uint64_t& bitBuf, uint32_t& bitCount, const uint32_t* t, uint32_t rootBits,
                    uint32_t& entry) {
    uint32_t e = t[bitBuf & ((uint64_t{1} << rootBits) - 1)];
    if ((e & kLink) != 0) {
        const uint32_t subBits = entryCodeBits(e);
        e = t[entryValue(e) + ((bitBuf >> rootBits) & ((1u << subBits) - 1))];
        if ((e & kEmpty) != 0) {
            return bitCount < rootBits + subBits ? 0 : -1;
        }
    } else if ((e & kEmpty) != 0) {
        return bitCount < rootBits ? 0 : -1;
    }
    const uint32_t bits = entryCodeBits(e);
    if (bits > bitCount) {
        return 0;
    }
    bitBuf >>= bits;
    bitCount -= bits;
    entry = e;
    return 1;
}

// Hands decoded bytes to an output sink through its progress-monitor write,
// or lets the decoder fill the sink's room.
class OutputSinkAdapter : public InflateSink {
public:
    OutputSinkAdapter(_zvOutput* out, ProgressMonitor* pm) : m_out(out), m_pm(pm) {}
    bool inflateOutput(const uint8_t* data, uint32_t n, LogBase& log) override {
        return m_out->writeBytesPM(data, n, m_pm, log);
    }
    uint8_t* inflateRoom(uint32_t want, uint32_t& room, uint32_t& history) override {
        return m_out->writableRoom(want, room, history);
    }
    bool inflateCommit(const uint8_t* data, uint32_t n, LogBase& log) override {
        _zvIoParams params(m_pm);
        return m_out->commitRoom(data, n, params, log);
    }

private:
    _zvOutput* m_out;
    ProgressMonitor* m_pm;
};

// What the fast loop needs before it decodes a symbol: input for three
// refills of the bit buffer (each reads 8 bytes and moves up to 7; a round
// of the loop makes at most three), and room
// for two literals and the longest match with the words its copy writes
// past the match's end.
constexpr uint32_t kFastInputMin = 32;
constexpr uint32_t kFastRoomMin = 2 + 258 + 32 + 8;

inline void copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// Copies a match of `len` bytes from `dist` back in words; may write up to 31
// bytes past its end (the caller leaves room). A word is only read once every
// byte of it has been written: 16-byte words from 16 bytes back on (two of
// them cover most matches), 8-byte words from 8 bytes back; shorter
// distances repeat their pattern.
inline void copyMatchFast(uint8_t* dst, uint32_t dist, uint32_t len) {
    const uint8_t* src = dst - dist;
    uint8_t* const end = dst + len;
    if (dist >= 16) {
        copy16(dst, src);
        copy16(dst + 16, src + 16);
        if (len > 32) {
            dst += 32;
            src += 32;
            do {
                copy16(dst, src);
                copy16(dst + 16, src + 16);
                dst += 32;
                src += 32;
            } while (dst < end);
        }
    } else if (dist >= 8) {
        copy8(dst, src);
        copy8(dst + 8, src + 8);
        copy8(dst + 16, src + 16);
        copy8(dst + 24, src + 24);
        if (len > 32) {
            dst += 32;
            src += 32;
            do {
                copy8(dst, src);
                copy8(dst + 8, src + 8);
                dst += 16;
                src += 16;
            } while (dst < end);
        }
    } else if (dist == 1) {
        const uint64_t v = uint64_t{*src} * 0x0101010101010101ull;
        do {
            storeLe64(dst, v);
            storeLe64(dst + 8, v);
            dst += 16;
        } while (dst < end);
    } else {
        // The first 8 bytes one by one (each from bytes already written),
        // then that word again every whole number of periods.
        for (uint32_t i = 0; i < 8; ++i) {
            dst[i] = src[i];
        }
        // The largest whole number of periods in a word, for distances 2-7.
        static constexpr uint8_t kStep[8] = {0, 0, 8, 6, 8, 5, 6, 7};
        const uint64_t v = loadLe64(dst);
        const uint32_t step = kStep[dist];
        for (dst += step; dst < end; dst += step) {
            storeLe64(dst, v);
        }
    }
}

// Decoding moves into a sink's room once the stream has decoded this much
// (smaller output goes through the decoder's own buffer alone, so a sink
// never grows for room a short stream would not use). The room asked for
// grows with the output, within these bounds; what a sink gives beyond the
// cap is left for a later request.
constexpr uint32_t kSinkRoomAfter = 65536;
constexpr uint32_t kSinkRoomMin = 65536;
constexpr uint32_t kSinkRoomMax = 1u << 20;
constexpr uint32_t kSinkRoomCap = 1u << 30;

uint32_t sinkRoomWant(uint64_t totalOut) {
    const uint64_t half = totalOut / 2;
    return half < kSinkRoomMin   ? kSinkRoomMin
           : half > kSinkRoomMax ? kSinkRoomMax
                                 : static_cast<uint32_t>(half);
}

}  // namespace

uint8_t* InflateSink::inflateRoom(uint32_t /*want*/, uint32_t& room, uint32_t& history) {
    room = 0;
    history = 0;
    return nullptr;
}

bool InflateSink::inflateCommit(const uint8_t* /*data*/, uint32_t /*n*/, LogBase& /*log*/) {
    return false;
}

InflateState::InflateState(const InflateOptions& options)
    : m_computeCrc32(options.computeCrc32),
      m_fastLoop(options.fastLoop),
      m_state(options.zlibWrapper ? kStateZlibHeader : kStateBlockHeader),
      m_windowSize(options.deflate64 ? kDeflate64Window : kDefaultWindow) {}

InflateState::~InflateState() {
    std::free(m_tableBuf);
    m_tableBuf = nullptr;
    std::free(m_ownWindow);
    m_ownWindow = nullptr;
    m_window = nullptr;
}

void InflateState::freeFixedTables() {}

void InflateState::freeBlockTables() {
    m_litTable = nullptr;
    m_distTable = nullptr;
}

// The tables of a dynamic block from m_lengths, in m_tableBuf (grown when a
// block needs more than any before). False when memory runs out.
bool InflateState::buildBlockTables() {
    const bool d64 = m_windowSize == kDeflate64Window;
    const auto litCount = static_cast<uint32_t>(m_litCount);
    const auto distCount = static_cast<uint32_t>(m_distCount);
    // Laid out straight into the buffer; only a table that does not fit is
    // laid out again after the buffer has grown.
    auto grow = [&](uint32_t need) {
        const uint32_t cap = need + 2048;
        auto* p = static_cast<uint32_t*>(std::realloc(m_tableBuf, cap * sizeof(uint32_t)));
        if (p == nullptr) {
            return false;
        }
        m_tableBuf = p;
        m_tableCap = cap;
        return true;
    };
    uint32_t nLit = layoutTable(m_lengths, litCount, TableKind::kLitLen, d64, kLitRootBits,
                                m_tableBuf, m_tableCap, m_litBits);
    if (nLit > m_tableCap) {
        if (!grow(nLit)) {
            return false;
        }
        nLit = layoutTable(m_lengths, litCount, TableKind::kLitLen, d64, kLitRootBits, m_tableBuf,
                           m_tableCap, m_litBits);
    }
    const uint32_t nDist =
        layoutTable(m_lengths + litCount, distCount, TableKind::kDist, d64, kDistRootBits,
                    m_tableBuf + nLit, m_tableCap - nLit, m_distBits);
    if (nDist > m_tableCap - nLit) {
        if (!grow(nLit + nDist)) {
            return false;
        }
        layoutTable(m_lengths + litCount, distCount, TableKind::kDist, d64, kDistRootBits,
                    m_tableBuf + nLit, m_tableCap - nLit, m_distBits);
    }
    m_litTable = m_tableBuf;
    m_distTable = m_tableBuf + nLit;
    return true;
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

// Hands the decoded bytes not yet delivered to the sink (in the sink's room:
// commits them); when the buffer is full, goes on in new room.
bool InflateState::flushWindow(LogBase& log) {
    if (m_writePos > m_flushedPos) {
        const uint32_t n = m_writePos - m_flushedPos;
        const uint8_t* data = m_window + m_flushedPos;
        if (!(m_inSinkRoom ? m_sink->inflateCommit(data, n, log)
                           : m_sink->inflateOutput(data, n, log))) {
            return false;
        }
        m_totalOut += n;
        m_callOut += n;
        if (m_computeCrc32) {
            m_outCrc.updateCrc(data, n);
        }
    }
    m_flushedPos = m_writePos;
    if (m_writePos == m_bufSize) {
        newRoom();
    }
    return true;
}

namespace {

// The bytes a match may still reach: the window, or all the output so far
// while it is shorter.
uint32_t windowToKeep(uint64_t totalOut, int32_t windowSize) {
    return totalOut < static_cast<uint64_t>(windowSize) ? static_cast<uint32_t>(totalOut)
                                                        : static_cast<uint32_t>(windowSize);
}

}  // namespace

// With every decoded byte delivered: room in the sink's memory when this
// call handed the sink the whole window and the sink offers room right after
// it; else the window kept at the front of the decoder's own buffer. The
// window leaves the sink's memory before the sink is asked again, as the
// request may move that memory.
void InflateState::newRoom() {
    leaveSinkRoom();
    const uint32_t keep = windowToKeep(m_totalOut, m_windowSize);
    if (m_mayAskRoom && m_callOut >= keep) {
        uint32_t room = 0;
        uint32_t history = 0;
        const uint32_t want = sinkRoomWant(m_totalOut);
        uint8_t* p = m_sink->inflateRoom(want, room, history);
        if (p != nullptr && history >= keep && room >= want) {
            m_window = p - keep;
            m_bufSize = keep + (room < kSinkRoomCap ? room : kSinkRoomCap);
            m_writePos = keep;
            m_flushedPos = keep;
            m_inSinkRoom = true;
            return;
        }
        m_mayAskRoom = false;
    }
    if (m_writePos != keep) {
        std::memmove(m_ownWindow, m_ownWindow + m_writePos - keep, keep);
    }
    m_writePos = keep;
    m_flushedPos = keep;
}

// How many more bytes to decode before moving into the sink's room: the
// stream must have reached kSinkRoomAfter and this call have decoded the
// window (the sink's last bytes then are the window).
uint32_t InflateState::bytesBeforeSinkRoom() const {
    const uint64_t pending = m_writePos - m_flushedPos;
    const uint64_t total = m_totalOut + pending;
    const uint64_t mine = m_callOut + pending;
    const uint64_t window = static_cast<uint64_t>(m_windowSize);
    uint64_t more = total < kSinkRoomAfter ? kSinkRoomAfter - total : 0;
    if (mine < window && window - mine > more) {
        more = window - mine;
    }
    return static_cast<uint32_t>(more);
}

// Moves decoding into the sink's room once this call has decoded a window's
// worth, when the sink offers room (asked first, so that a sink without room
// sees its writes at the usual moments). False when the sink refuses the
// bytes decoded so far.
bool InflateState::enterSinkRoom(LogBase& log) {
    uint32_t room = 0;
    uint32_t history = 0;
    if (m_sink->inflateRoom(sinkRoomWant(m_totalOut), room, history) == nullptr) {
        m_mayAskRoom = false;
        return true;
    }
    if (!flushWindow(log)) {
        return false;
    }
    if (!m_inSinkRoom) {
        newRoom();
    }
    return true;
}

// Back to the decoder's own buffer at the end of a call, the window copied
// out of the sink's memory.
void InflateState::leaveSinkRoom() {
    if (!m_inSinkRoom) {
        return;
    }
    const uint32_t keep = windowToKeep(m_totalOut, m_windowSize);
    std::memcpy(m_ownWindow, m_window + m_writePos - keep, keep);
    m_window = m_ownWindow;
    m_bufSize = static_cast<uint32_t>(m_windowSize) + kOutputRoom;
    m_writePos = keep;
    m_flushedPos = keep;
    m_inSinkRoom = false;
}

bool InflateState::putByte(uint8_t b, int32_t errNum, LogBase& log) {
    m_window[m_writePos++] = b;
    if (m_writePos == m_bufSize && !flushWindow(log)) {
        return fail(errNum, log);
    }
    return true;
}

// Copies a match of `len` bytes from `dist` back (dist <= m_writePos), in runs
// that stop at the end of the buffer, where the output is flushed and the
// window moved. A distance shorter than the length repeats the bytes it has
// just written.
bool InflateState::copyMatch(uint32_t dist, uint32_t len, LogBase& log) {
    while (len > 0) {
        uint32_t n = len;
        if (m_bufSize - m_writePos < n) {
            n = m_bufSize - m_writePos;
        }
        uint8_t* d = m_window + m_writePos;
        const uint8_t* s = d - dist;
        if (dist >= n) {
            std::memcpy(d, s, n);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                d[i] = s[i];
            }
        }
        m_writePos += n;
        len -= n;
        if (m_writePos == m_bufSize && !flushWindow(log)) {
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
    if (m_ownWindow == nullptr) {
        m_bufSize = static_cast<uint32_t>(m_windowSize) + kOutputRoom;
        m_ownWindow = static_cast<uint8_t*>(std::malloc(m_bufSize));
        if (m_ownWindow == nullptr) {
            return false;
        }
        m_window = m_ownWindow;
    }
    if (m_done) {
        leftover = static_cast<int32_t>(n);
        return true;
    }
    m_in = data;
    m_inEnd = data == nullptr ? data : data + n;
    m_sink = &sink;
    m_callOut = 0;
    m_mayAskRoom = true;
    bool ok = run(log);
    if (ok) {
        if (!flushWindow(log)) {
            log.logError("Failed to flush to output.");
            m_failed = true;
            ok = false;
        } else if (m_done) {
            leftover = static_cast<int32_t>((m_inEnd - m_in) + m_bitCount / 8);
        }
    }
    leaveSinkRoom();
    m_in = m_inEnd = nullptr;
    m_sink = nullptr;
    return ok;
}
bool InflateState::inflateBlock(const uint8_t* data, uint32_t n, int32_t& leftover, _zvOutput* out,
                                ProgressMonitor* pm, LogBase& log) {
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
        // A memory source lends its own bytes; others are read into buf.
        const uint8_t* data = buf;
        uint32_t count = 0;
        bool eos = false;
        if (!src->readSourceView(buf, size, data, count, eos, params, readTimeoutMs, log)) {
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
        if (!inflateBlock(data, count, leftover, out, pm, log)) {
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

namespace {

// The fast loop's view of the decoder: the bit buffer, the input and output
// positions (updated), and what stays fixed during one run. `state` comes
// back as kLitLen, or as kDist with `len` set. The tables are indexed by
// their full root width (see layoutTable).
struct FastLoopIo {
    uint64_t bb;
    uint32_t bc;
    const uint8_t* in;
    const uint8_t* inLimit;
    uint8_t* buf;
    uint8_t* out;
    uint8_t* outLimit;
    const uint32_t* lit;
    const uint32_t* dist;
    int32_t state;
    uint32_t len;
};

// The fast loop (see InflateState::fastLoop), built once for every x86-64
// processor and once for those with BMI2 (shifts and masks by a register
// count in one instruction each), each in two forms: kChecked tests every
// match against the start of the output and Deflate64's long lengths; the
// other serves a deflate stream with a whole window behind the output, where
// no match can fail either test.
template <bool kChecked>
__attribute__((always_inline)) inline void fastLoopBody(FastLoopIo& io) {
    uint64_t bb = io.bb;
    uint32_t bc = io.bc;
    const uint8_t* in = io.in;
    const uint8_t* const inLimit = io.inLimit;
    uint8_t* const buf = io.buf;
    uint8_t* out = io.out;
    uint8_t* const outLimit = io.outLimit;
    const uint32_t* const lit = io.lit;
    constexpr uint64_t litMask = (uint64_t{1} << kLitRootBits) - 1;
    const uint32_t* const dist = io.dist;
    constexpr uint64_t distMask = (uint64_t{1} << kDistRootBits) - 1;
    int32_t state = kLitLen;
    uint32_t len = 0;

    // Only the low 8 bits of bc count (0 to 63): an entry is taken off it
    // whole, its consumed bits being its low byte, and whatever that leaves
    // above them is ignored. Shifts by bc or by an entry use its low 6 bits.
    auto refillFast = [&]() {
        bb |= loadLe64(in) << (bc & 63);
        in += 7 - ((bc >> 3) & 7);
        bc |= 56;
    };
    auto consume = [&](uint32_t e) {
        bb >>= (e & 63);
        bc -= e;
    };
    // Base plus the extra bits above the code bits of entry e.
    auto valueOf = [&](uint32_t e) {
        const uint32_t n = entryConsumed(e);
        return entryValue(e) +
               static_cast<uint32_t>((bb & ((uint64_t{1} << n) - 1)) >> entryCodeBits(e));
    };

    // The entry of the next literal/length symbol is looked up as early as
    // possible (before a match is copied) and carried into the next round.
    refillFast();
    uint32_t e = lit[bb & litMask];
    while (in < inLimit && out < outLimit) {
        if ((e & kLiteral) != 0) {
            // Root literals are at most kLitRootBits long: three fit in the
            // 56 bits of a refill with room for the look-ups.
            consume(e);
            *out++ = static_cast<uint8_t>(entryValue(e));
            e = lit[bb & litMask];
            if ((e & kLiteral) != 0) {
                consume(e);
                *out++ = static_cast<uint8_t>(entryValue(e));
                e = lit[bb & litMask];
                if ((e & kLiteral) != 0) {
                    consume(e);
                    *out++ = static_cast<uint8_t>(entryValue(e));
                    // At least 23 bits left: the look-up needs no refill,
                    // which runs beside it (it adds bits above the count).
                    e = lit[bb & litMask];
                    refillFast();
                    continue;
                }
            }
            // The low bits stay as they are: e still holds for them.
            refillFast();
        }
        if ((e & kNotLengthOrLiteral) != 0) {
            if ((e & kLink) == 0) {
                break;
            }
            const uint32_t e2 =
                lit[entryValue(e) + ((bb >> entryConsumed(e)) & ((1u << entryCodeBits(e)) - 1))];
            if ((e2 & (kSpecial | kEmpty)) != 0) {
                break;
            }
            e = e2;
            if ((e & kLiteral) != 0) {
                consume(e);
                *out++ = static_cast<uint8_t>(entryValue(e));
                e = lit[bb & litMask];
                refillFast();
                continue;
            }
        }
        // A length: at most 15 + 5 bits (Deflate64: 15 + 16), leaving at
        // least 36 (25) of the 56, enough for the distance's first level,
        // looked up while the refill runs beside it; after the distance
        // (at most 15 + 14 bits) at least 27 remain.
        len = valueOf(e);
        consume(e);
        e = dist[bb & distMask];
        refillFast();
        const uint64_t bbAtDist = bb;
        const uint32_t bcAtDist = bc;
        if ((e & kNotLengthOrLiteral) != 0) {
            if ((e & kLink) == 0) {
                state = kDist;
                break;
            }
            const uint32_t e2 =
                dist[entryValue(e) + ((bb >> entryConsumed(e)) & ((1u << entryCodeBits(e)) - 1))];
            if ((e2 & (kSpecial | kEmpty)) != 0) {
                state = kDist;
                break;
            }
            e = e2;
        }
        const uint32_t d = valueOf(e);
        consume(e);
        // Before the start of the output, or a Deflate64 match longer than
        // the room kept for one: the careful decoder takes it.
        if (kChecked && (d > static_cast<size_t>(out - buf) || len > 258)) {
            bb = bbAtDist;
            bc = bcAtDist;
            state = kDist;
            break;
        }
        e = lit[bb & litMask];
        copyMatchFast(out, d, len);
        out += len;
        refillFast();
    }
    io.bb = bb;
    io.bc = bc & 0xFF;
    io.in = in;
    io.out = out;
    io.state = state;
    io.len = len;
}

template <bool kChecked>
void fastLoopPortable(FastLoopIo& io) {
    fastLoopBody<kChecked>(io);
}

#if defined(__x86_64__)
template <bool kChecked>
__attribute__((target("bmi2"))) void fastLoopBmi2(FastLoopIo& io) {
    fastLoopBody<kChecked>(io);
}
#endif

using FastLoopFn = void (*)(FastLoopIo&);

// The form for the processor: checked or not.
FastLoopFn chosenFastLoop(bool checked) {
    struct Pair {
        FastLoopFn checked;
        FastLoopFn unchecked;
    };
#if defined(__x86_64__)
    static const Pair k = os::cpuFeatures().bmi2
                              ? Pair{fastLoopBmi2<true>, fastLoopBmi2<false>}
                              : Pair{fastLoopPortable<true>, fastLoopPortable<false>};
#else
    static const Pair k{fastLoopPortable<true>, fastLoopPortable<false>};
#endif
    return checked ? k.checked : k.unchecked;
}

}  // namespace

// The fast loop over local copies of the state; it hands back to the careful
// decoder at a symbol boundary: in kLitLen before a literal/length symbol it
// does not take (end of block, an unusual or invalid code), in kDist with
// m_copyLength set before a distance it does not take (an invalid code, one
// reaching before the start of the output, a Deflate64 match longer than 258
// bytes), or when input or output room runs short. Bits above the count in
// the local bit buffer are always the stream's own next bits (a refill ORs the
// same bits in again); they are cleared when the state is stored back.
void InflateState::fastLoop() {
    FastLoopIo io{};
    io.bb = m_bitBuf;
    io.bc = m_bitCount;
    io.in = m_in;
    io.inLimit = m_inEnd - kFastInputMin;
    io.buf = m_window;
    io.out = m_window + m_writePos;
    io.outLimit = m_window + m_bufSize - kFastRoomMin;
    if (m_mayAskRoom && !m_inSinkRoom) {
        // Back to the caller once it may move into the sink's room.
        const uint32_t more = bytesBeforeSinkRoom();
        if (more < static_cast<size_t>(io.outLimit - io.out)) {
            io.outLimit = io.out + more;
        }
    }
    io.lit = m_litTable;
    io.dist = m_distTable;
    // A deflate distance reaches at most kDefaultWindow back (distance codes
    // 30 and 31 are left to the careful decoder), and lengths are at most
    // 258: with a whole window of output behind, no match needs the checks.
    const bool checked = m_windowSize != kDefaultWindow ||
                         io.out - io.buf < static_cast<ptrdiff_t>(kDefaultWindow);
    chosenFastLoop(checked)(io);
    m_bitBuf = io.bb & ((uint64_t{1} << io.bc) - 1);
    m_bitCount = io.bc;
    m_in = io.in;
    m_writePos = static_cast<uint32_t>(io.out - m_window);
    if (io.state == kDist) {
        m_copyLength = io.len;
        m_state = kDist;
    }
}

// The code lengths of a dynamic block header while at least 8 bytes of input
// remain: the bit buffer refilled a word at a time, four symbols (at most 7
// code bits and 7 repeat bits each) per refill. It stops before a symbol the
// careful decoder must see (an invalid code, a repeat with no previous
// length or past the last length), which then reports it.
void InflateState::codeLensFast() {
    uint64_t bb = m_bitBuf;
    uint32_t bc = m_bitCount;
    const uint8_t* in = m_in;
    const int32_t total = m_litCount + m_distCount;
    int32_t idx = m_index;
    const uint64_t mask = (uint64_t{1} << m_codeLenBits) - 1;
    while (idx < total && m_inEnd - in >= 8) {
        bb |= loadLe64(in) << bc;
        in += (63 - bc) >> 3;
        bc |= 56;
        for (int k = 0; k < 4 && idx < total; ++k) {
            const uint32_t e = m_codeLenTable[bb & mask];
            if ((e & kEmpty) != 0) {
                goto done;
            }
            const uint32_t bits = entryCodeBits(e);
            const uint32_t sym = entryValue(e);
            if (sym < 16) {
                bb >>= bits;
                bc -= bits;
                m_lengths[idx++] = static_cast<uint8_t>(sym);
                continue;
            }
            if (sym == 16 && idx == 0) {
                goto done;
            }
            const uint32_t extra = kRepeatCodes[sym - 16].extraBits;
            const uint32_t base = kRepeatCodes[sym - 16].base;
            const uint8_t value = sym == 16 ? m_lengths[idx - 1] : 0;
            const uint32_t count = static_cast<uint32_t>((bb >> bits) & ((1u << extra) - 1)) + base;
            if (count > static_cast<uint32_t>(total - idx)) {
                goto done;
            }
            bb >>= bits + extra;
            bc -= bits + extra;
            std::memset(m_lengths + idx, value, count);
            idx += static_cast<int32_t>(count);
        }
    }
done:
    m_bitBuf = bb & ((uint64_t{1} << bc) - 1);
    m_bitCount = bc;
    m_in = in;
    m_index = idx;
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
                    const FixedTables& f = d64 ? kFixed64 : kFixed;
                    m_litTable = f.lit.data();
                    m_litBits = f.litBits;
                    m_distTable = f.dist.data();
                    m_distBits = f.distBits;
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
                    m_codeLenLengths[kCodeLenOrder[m_index++]] = static_cast<uint8_t>(m_bitBuf & 7);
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
                layoutTable(m_codeLenLengths, 19, TableKind::kCodeLen, false, kCodeLenRootBits,
                            m_codeLenTable, 128, m_codeLenBits);
                m_index = 0;
                m_state = kCodeLens;
                break;
            }
            case kCodeLens: {
                const int32_t total = m_litCount + m_distCount;
                if (m_fastLoop && m_index < total && m_inEnd - m_in >= 8) {
                    codeLensFast();
                }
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
                    if (!buildBlockTables()) {
                        return fail(kErrNoTable, log);
                    }
                    m_state = kLitLen;
                    break;
                }
                uint32_t e = 0;
                const int32_t got =
                    decodeEntry(m_bitBuf, m_bitCount, m_codeLenTable, m_codeLenBits, e);
                if (got == 0) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (got < 0) {
                    return fail(kErrCodeLengthCode, log);
                }
                const uint32_t sym = entryValue(e);
                if (sym < 16) {
                    m_lengths[m_index++] = static_cast<uint8_t>(sym);
                    break;
                }
                if (sym == 16 && m_index == 0) {
                    log.logError("Code length repeat with no previous length.");
                    return fail(kErrLengthRepeat, log);
                }
                m_repeatBits = kRepeatCodes[sym - 16].extraBits;
                m_repeatBase = kRepeatCodes[sym - 16].base;
                m_repeatValue = sym == 16 ? m_lengths[m_index - 1] : 0;
                m_state = kRepeat;
                break;
            }
            case kRepeat: {
                if (m_bitCount < static_cast<uint32_t>(m_repeatBits)) {
                    return true;
                }
                int32_t count =
                    static_cast<int32_t>(m_bitBuf & ((1u << m_repeatBits) - 1)) + m_repeatBase;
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
                if (m_mayAskRoom && !m_inSinkRoom && bytesBeforeSinkRoom() == 0 &&
                    !enterSinkRoom(log)) {
                    return fail(kErrWriteLiteral, log);
                }
                if (m_fastLoop && m_inEnd - m_in >= static_cast<ptrdiff_t>(kFastInputMin) &&
                    m_bufSize - m_writePos >= kFastRoomMin) {
                    fastLoop();
                    if (m_state != kLitLen) {
                        break;
                    }
                    // A symbol the fast loop leaves to the code below, or too
                    // little input or room left for it.
                    refill();
                }
                uint32_t e = 0;
                const int32_t got = decodeEntry(m_bitBuf, m_bitCount, m_litTable, m_litBits, e);
                if (got == 0) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (got < 0) {
                    return fail(kErrLitLenCode, log);
                }
                if ((e & kLiteral) != 0) {
                    if (!putByte(static_cast<uint8_t>(entryValue(e)), kErrWriteLiteral, log)) {
                        return false;
                    }
                } else if ((e & kSpecial) != 0) {
                    // The end of the block; symbols 286 and 287 produce nothing.
                    if (entryValue(e) == 256) {
                        freeBlockTables();
                        m_state = kBlockHeader;
                    }
                } else {
                    m_extraBits = entryConsumed(e) - entryCodeBits(e);
                    m_extraBase = entryValue(e);
                    m_state = kLenExtra;
                }
                break;
            }
            case kLenExtra: {
                if (m_bitCount < m_extraBits) {
                    return true;
                }
                m_copyLength =
                    m_extraBase + static_cast<uint32_t>(m_bitBuf & ((1u << m_extraBits) - 1));
                m_bitBuf >>= m_extraBits;
                m_bitCount -= m_extraBits;
                m_state = kDist;
                break;
            }
            case kDist: {
                uint32_t e = 0;
                const int32_t got = decodeEntry(m_bitBuf, m_bitCount, m_distTable, m_distBits, e);
                if (got == 0) {
                    if (m_in < m_inEnd) {
                        break;
                    }
                    return true;
                }
                if (got < 0 || (e & kSpecial) != 0) {
                    return fail(kErrDistanceCode, log);
                }
                m_extraBits = entryConsumed(e) - entryCodeBits(e);
                m_extraBase = entryValue(e);
                m_state = kDistExtra;
                break;
            }
            case kDistExtra: {
                if (m_bitCount < m_extraBits) {
                    return true;
                }
                const uint32_t d =
                    m_extraBase + static_cast<uint32_t>(m_bitBuf & ((1u << m_extraBits) - 1));
                m_bitBuf >>= m_extraBits;
                m_bitCount -= m_extraBits;
                // Every byte before the write position is history; once the
                // window is full that is all of it.
                if (d > m_writePos) {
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
                    const uint32_t room = m_bufSize - m_writePos;
                    if (room < n) {
                        n = room;
                    }
                    std::memcpy(m_window + m_writePos, m_in, n);
                    m_in += n;
                    m_writePos += n;
                    m_storedLength -= n;
                    if (m_writePos == m_bufSize && !flushWindow(log)) {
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
                m_trailerAdler =
                    (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
                m_done = true;
                return true;
            }
            default:
                return fail(kErrNoTable, log);
        }
    }
}

}  // namespace zavora
