/*
 * Checks, measures, decodes and encodes UTF-8, converts whole texts between it and UTF-32, and
 * maps the case of UTF-16 units for a case-insensitive search. Two checkers with different
 * contracts do the strict work: isLegalSequence needs its trailing bytes present and serves
 * utf8SequenceLength and utf8ToUtf32, while scanUtf8Unit checks the bounds itself and serves
 * utf8ScanUnit and utf8NextCodePoint. isValidUtf8 and utf8DecodeCodePoint use neither and look
 * only at structure or at the terminator. The converters collect output in a local OutputBlock,
 * whose final flush decides whether they can succeed.
 */
#include "encoding/charset/UnicodeRoutines.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "encoding/charset/Utf16CaseTables.inc"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

// Number of bytes after a UTF-8 lead byte.
constexpr uint8_t trailingCount(uint8_t lead) {
    return lead < 0xC0   ? 0
           : lead < 0xE0 ? 1
           : lead < 0xF0 ? 2
           : lead < 0xF8 ? 3
           : lead < 0xFC ? 4
                         : 5;
}

// Indexed by the total sequence length. encodeOne reads only entries 2 to 4, since it returns
// earlier for one byte.
constexpr uint8_t kLeadMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// Legality of the sequence of n trailing bytes after `p[0]`, all present:
// shortest form, no value above U+10FFFF, continuation bytes 0x80-0xBF.
// Surrogate code points (ED A0-BF) are accepted.
bool isLegalSequence(const uint8_t* p, uint32_t n) {
    uint8_t lead = p[0];
    // A continuation byte cannot lead, C0 and C1 could only begin overlong forms of values below
    // 0x80, and leads above F4 would pass U+10FFFF.
    if ((lead >= 0x80 && lead <= 0xC1) || lead > 0xF4 || n > 3) {
        return false;
    }
    for (uint32_t i = 1; i <= n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return false;
        }
    }
    if (n >= 2) {
        // E0 9F BF would be 0x7FF, which already fits two bytes, so the second byte must start at
        // A0.
        if (lead == 0xE0 && p[1] < 0xA0) {
            return false;
        }
        // F0 8F BF BF would be 0xFFFF, which fits three bytes.
        if (lead == 0xF0 && p[1] < 0x90) {
            return false;
        }
        // F4 90 80 80 would be 0x110000, one past the last code point.
        if (lead == 0xF4 && p[1] > 0x8F) {
            return false;
        }
    }
    return true;
}

// Returns the byte count; `out` must have room for four bytes. Surrogate values are not singled
// out and take the three-byte form.
uint32_t encodeOne(uint32_t cp, uint8_t* out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    uint32_t n;
    if (cp < 0x800) {
        n = 2;
    } else if (cp <= 0xFFFF) {
        n = 3;
    } else if (cp <= 0x1FFFFF) {
        // Four bytes carry 21 bits, so values from 0x110000 to 0x1FFFFF are written as they stand;
        // only larger ones are replaced.
        n = 4;
    } else {
        cp = 0xFFFD;
        n = 3;
    }
    // Fills from the last byte backwards, six bits at a time, so that what is left of cp fits
    // beside the lead mark. U+20AC gives AC, then 82, and the remaining 2 makes the lead E2.
    for (uint32_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<uint8_t>(kLeadMark[n] | cp);
    return n;
}

// Searches a table bucketed by u % 100: `offsets` gives the start of the bucket's run in `pairs`,
// and a pair with key 0 ends the run. A bucket without that end mark would let the search run into
// the next one. A unit that is not found comes back unchanged.
char16_t lookupPair(const uint16_t* offsets, const uint16_t (*pairs)[2], char16_t u) {
    for (uint32_t k = offsets[u % 100]; pairs[k][0] != 0; ++k) {
        if (pairs[k][0] == u) {
            return static_cast<char16_t>(pairs[k][1]);
        }
    }
    return u;
}

bool isOdd(uint32_t u) { return (u & 1) != 0; }

// utf8ScanUnit, the three-byte forms of the surrogates (ED A0-BF) well-formed too when
// `surrogates` is set.
uint32_t scanUtf8Unit(const uint8_t* data, uint32_t length, bool& wellFormed, bool surrogates) {
    const uint8_t lead = data[0];
    wellFormed = true;
    if (lead < 0x80) {
        return 1;
    }
    // Trailing byte count and the range of the first trailing byte.
    uint32_t trail = 0;
    // Only the first trailing byte can have a narrower range than 80-BF; this is where overlong
    // forms, surrogates and values above U+10FFFF are shut out.
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED && !surrogates ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        wellFormed = false;
        return 1;
    }
    uint32_t i = 1;
    for (; i <= trail; ++i) {
        // The length counts only the bytes accepted so far: E2 82 at the end of the data gives 2.
        if (i >= length) {
            wellFormed = false;
            return i;
        }
        const uint8_t b = data[i];
        const bool fits = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!fits) {
            wellFormed = false;
            // The byte that does not fit is left out of the count, so the next scan starts on it.
            // For E2 41 the result is 1 and 41 is then read as a character.
            return i;
        }
    }
    return i;
}

}  // namespace

bool isValidUtf8(const void* data, uint32_t length, uint32_t maxBytes) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t i = 0;
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        i = 3;
    }
    uint32_t limit = maxBytes == 0 ? 0x20000 : maxBytes;
    // The limit bounds only where a sequence may start; its trailing bytes are checked against
    // `length`.
    if (limit > length) {
        limit = length;
    }
    while (i < limit) {
        uint8_t c = p[i];
        uint32_t n;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xF8) == 0xF0) {
            n = 3;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
        } else {
            return false;
        }
        // i is below length here, so the subtraction cannot wrap.
        if (length - i - 1 < n) {
            return false;
        }
        for (uint32_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

uint32_t utf8SequenceLength(const void* data, uint32_t length) {
    if (data == nullptr || length < 1) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t n = trailingCount(p[0]);
    // Must come before isLegalSequence, which reads all n trailing bytes. The bytes that are left
    // are not examined: F0 41 with length 2 gives 2.
    if (length < n + 1) {
        return length;
    }
    return isLegalSequence(p, n) ? n + 1 : 1;
}

uint32_t utf8ScanUnit(const uint8_t* data, uint32_t length, bool& wellFormed) {
    return scanUtf8Unit(data, length, wellFormed, false);
}

uint32_t utf8NextCodePoint(const uint8_t* data, size_t length, uint32_t& codePoint,
                           bool allowSurrogates) {
    bool wellFormed = false;
    // Clamping before the cast keeps a size_t length beyond 32 bits from being truncated, possibly
    // to 0; no sequence needs more than four bytes.
    const uint32_t n = scanUtf8Unit(data, length < 4 ? static_cast<uint32_t>(length) : 4,
                                    wellFormed, allowSurrogates);
    if (!wellFormed) {
        return 0;
    }
    // The value bits of the lead byte, by sequence length.
    static constexpr uint8_t kLeadBits[5] = {0x00, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = data[0] & kLeadBits[n];
    for (uint32_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (data[k] & 0x3Fu);
    }
    codePoint = cp;
    return n;
}

bool utf8EncodeCodePoint(uint32_t codePoint, uint8_t* out, uint32_t& numBytes) {
    if (out == nullptr) {
        numBytes = 0;
        return false;
    }
    numBytes = encodeOne(codePoint, out);
    return true;
}

uint32_t utf8DecodeCodePoint(const char* text, uint32_t& pos) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t lead = p[pos];
    if (lead < 0x80) {
        // The position stays on the NUL, so further calls keep returning 0.
        if (lead != 0) {
            ++pos;
        }
        return lead;
    }
    ++pos;
    uint32_t b2 = p[pos];
    if (b2 == 0) {
        return 0;
    }
    ++pos;
    // The length comes from bits 0x20 and 0x10 of the lead alone; each further byte is tested for
    // NUL before `pos` moves over it.
    if ((lead & 0x20) == 0) {
        return ((lead & 0x1F) << 6) | (b2 & 0x3F);
    }
    uint32_t b3 = p[pos];
    if (b3 == 0) {
        return 0;
    }
    ++pos;
    if ((lead & 0x10) == 0) {
        return (((lead & 0x0F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F)) & 0xFFFF;
    }
    uint32_t b4 = p[pos];
    if (b4 == 0) {
        return 0;
    }
    ++pos;
    uint32_t c = ((lead & 0x07) << 18) | ((b2 & 0x3F) << 12) | ((b3 & 0x3F) << 6) | (b4 & 0x3F);
    // For U+1F600, c - 0x10000 is 0xF600, whose upper bits 0x3D give D83D. The low half needs no
    // subtraction, as 0x10000 has no bits in the lower ten: 0x200 gives DE00, and the result is
    // 0xDE00D83D.
    uint32_t high = (0xD800 + ((c - 0x10000) >> 10)) & 0xFFFF;
    uint32_t low = (0xDC00 + (c & 0x3FF)) & 0xFFFF;
    return high | (low << 16);
}

bool utf32ToUtf8(const void* units, uint32_t count, DataBuffer& out) {
    if (units == nullptr || count == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(units);
    OutputBlock<DataBuffer, 200> block(out);
    uint8_t seq[4];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t cp;
        // The size_t cast keeps the byte offset from wrapping at 32 bits once i reaches
        // 0x40000000.
        std::memcpy(&cp, p + 4 * static_cast<size_t>(i), 4);
        block.putBytes(seq, encodeOne(cp, seq));
    }
    return block.flush();
}

bool utf32BufferToUtf8(const DataBuffer& in, DataBuffer& out) {
    uint32_t size = in.getSize();
    if (size == 0) {
        return true;
    }
    if (size < 4) {
        return false;
    }
    // The division drops a partial unit at the end: 7 bytes convert as one unit.
    return utf32ToUtf8(in.getData(), size / 4, out);
}

bool utf8ToUtf32(bool bigEndian, const void* data, uint32_t length, DataBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<DataBuffer, 4 * 128> block(out);
    bool wellFormed = true;
    uint32_t i = 0;
    while (i < length) {
        uint32_t n = trailingCount(p[i]);
        // Checked first because isLegalSequence reads n bytes past the lead without knowing the
        // length.
        if (length - i - 1 < n) {
            wellFormed = false;
            break;
        }
        if (!isLegalSequence(p + i, n)) {
            wellFormed = false;
            ++i;
            continue;
        }
        // The mask keeps the lead's value bits: 0x1F, 0x0F and 0x07 for one, two and three
        // trailing bytes.
        uint32_t cp = n == 0 ? p[i] : (p[i] & (0x3Fu >> n));
        for (uint32_t k = 1; k <= n; ++k) {
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        i += n + 1;
        if (bigEndian) {
            block.put2(static_cast<uint8_t>(cp >> 24), static_cast<uint8_t>(cp >> 16));
            block.put2(static_cast<uint8_t>(cp >> 8), static_cast<uint8_t>(cp));
        } else {
            block.put2(static_cast<uint8_t>(cp), static_cast<uint8_t>(cp >> 8));
            block.put2(static_cast<uint8_t>(cp >> 16), static_cast<uint8_t>(cp >> 24));
        }
    }
    // Flushed even after ill-formed input, so the sequences that did decode still reach `out`.
    if (!block.flush()) {
        return false;
    }
    return wellFormed;
}

bool utf8BufferToUtf32(bool bigEndian, const DataBuffer& in, DataBuffer& out) {
    if (in.getSize() == 0) {
        return true;
    }
    return utf8ToUtf32(bigEndian, in.getData(), in.getSize(), out);
}

// The arithmetic ranges cover Latin-1, Latin Extended-A, Cyrillic and Greek
// without a table search. Where a block's case pairs change parity (U+0139 to
// U+0148, U+04C1 to U+04CE) or a letter has an irregular partner (U+00FF,
// U+0131, U+03C2, U+00DF, U+0130), the range stops and the pair table, made
// from the Unicode character database, answers.
char16_t utf16ToUpper(char16_t u) {
    uint32_t c = u;
    if (c == 0) {
        return 0;
    }
    if (c <= 0x7F) {
        return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 0x20) : u;
    }
    if (c >= 0xE0 && c <= 0xFE) {
        // F7 is the division sign and D7 the multiplication sign; they sit 0x20 apart like the
        // letters but are no case pair.
        return c == 0xF7 ? u : static_cast<char16_t>(c - 0x20);
    }
    // In these blocks the two cases are neighbours, so parity tells them apart. U+0101 goes to
    // U+0100, but from U+013A on the lower case is the even one, until U+014B switches back.
    if ((c >= 0x101 && c <= 0x12F && isOdd(c)) || (c >= 0x133 && c <= 0x137 && isOdd(c)) ||
        (c >= 0x13A && c <= 0x148 && !isOdd(c)) || (c >= 0x14B && c <= 0x177 && isOdd(c)) ||
        (c >= 0x17A && c <= 0x17E && !isOdd(c))) {
        return static_cast<char16_t>(c - 1);
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    if (c >= 0x430 && c <= 0x44F) {
        return static_cast<char16_t>(c - 0x20);
    }
    if ((c >= 0x461 && c <= 0x481 && isOdd(c)) || (c >= 0x48B && c <= 0x4BF && isOdd(c)) ||
        (c >= 0x4C2 && c <= 0x4CE && !isOdd(c)) || (c >= 0x4D1 && c <= 0x4FF && isOdd(c))) {
        return static_cast<char16_t>(c - 1);
    }
    // U+03C2, the final sigma, would land on U+03A2, which is no letter.
    if (c >= 0x3B1 && c <= 0x3CA && c != 0x3C2) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x501 && c <= 0x52F && isOdd(c)) {
        return static_cast<char16_t>(c - 1);
    }
    return lookupPair(casetables::kUpperOffsets, casetables::kUpperPairs, u);
}

// Mirrors utf16ToUpper range by range with the offsets reversed. A change to a range in one needs
// the matching change in the other, or the pairs stop round-tripping.
char16_t utf16ToLower(char16_t u) {
    uint32_t c = u;
    if (c == 0) {
        return 0;
    }
    if (c <= 0x7F) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 0x20) : u;
    }
    if (c >= 0xC0 && c <= 0xDE) {
        return c == 0xD7 ? u : static_cast<char16_t>(c + 0x20);
    }
    if ((c >= 0x100 && c <= 0x12E && !isOdd(c)) || (c >= 0x132 && c <= 0x136 && !isOdd(c)) ||
        (c >= 0x139 && c <= 0x147 && isOdd(c)) || (c >= 0x14A && c <= 0x176 && !isOdd(c)) ||
        (c >= 0x179 && c <= 0x17D && isOdd(c))) {
        return static_cast<char16_t>(c + 1);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 0x50);
    }
    if (c >= 0x410 && c <= 0x42F) {
        return static_cast<char16_t>(c + 0x20);
    }
    if ((c >= 0x460 && c <= 0x480 && !isOdd(c)) || (c >= 0x48A && c <= 0x4BE && !isOdd(c)) ||
        (c >= 0x4C1 && c <= 0x4CD && isOdd(c)) || (c >= 0x4D0 && c <= 0x4FE && !isOdd(c))) {
        return static_cast<char16_t>(c + 1);
    }
    // U+03A2 is unassigned; shifting it would wrongly yield the final sigma U+03C2.
    if (c >= 0x391 && c <= 0x3AA && c != 0x3A2) {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0x500 && c <= 0x52E && !isOdd(c)) {
        return static_cast<char16_t>(c + 1);
    }
    return lookupPair(casetables::kLowerOffsets, casetables::kLowerPairs, u);
}

const char16_t* wcsIStrN(const char16_t* text, uint32_t n, const char16_t* pattern, uint32_t m) {
    if (text == nullptr || pattern == nullptr || m == 0 || m > n) {
        return nullptr;
    }
    // Folded once, as it is compared at each start position; the inner loop therefore begins at
    // the second unit.
    char16_t first = utf16ToLower(pattern[0]);
    // The bound keeps text[i + k] inside the n units for k below m.
    for (uint32_t i = 0; i + m <= n; ++i) {
        if (utf16ToLower(text[i]) != first) {
            continue;
        }
        uint32_t k = 1;
        while (k < m && utf16ToLower(text[i + k]) == utf16ToLower(pattern[k])) {
            ++k;
        }
        if (k == m) {
            return text + i;
        }
    }
    return nullptr;
}

}  // namespace zavora
