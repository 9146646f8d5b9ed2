/*
 * Decodes the content bytes of one ASN.1 string element to UTF-8, with the element's tag byte
 * choosing the decoder and the mode choosing how strict it is. Single-byte types are copied or
 * widened from Latin-1, while the two- and four-byte types are read big-endian and encoded one
 * code point at a time through a shared helper. Output is written as decoding goes, so a refusal
 * midway can leave partial text behind.
 */
#include "pki/x509/DirectoryString.h"

#include "core/base/ByteOrder.h"
#include "encoding/charset/UnicodeRoutines.h"

namespace zavora {

namespace {

constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kUniversalString = 0x1C;
constexpr uint8_t kBmpString = 0x1E;

// Four bytes hold the longest UTF-8 form, and callers pass no value above 0x10FFFF.
void appendCodePoint(std::string& out, uint32_t cp) {
    uint8_t enc[4];
    uint32_t n = 0;
    (void)utf8EncodeCodePoint(cp, enc, n);
    out.append(reinterpret_cast<const char*>(enc), n);
}

bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

bool directoryStringToUtf8(const DerTlv& value, DirectoryStringMode mode, std::string& out) {
    out.clear();
    const bool units = mode == DirectoryStringMode::Units;
    const uint8_t* p = value.content;
    const size_t n = value.length;
    switch (value.tag) {
        case kUtf8String:
            // This loop only validates and runs in Units mode alone; the bytes themselves are
            // copied unchanged below.
            for (size_t i = 0; units && i < n;) {
                if (p[i] < 0x80) {  // ASCII needs no decoding
                    ++i;
                    continue;
                }
                uint32_t cp = 0;
                const uint32_t len = utf8NextCodePoint(p + i, n - i, cp, true);
                // Returning here also keeps the loop finite, since a zero length would never
                // advance i.
                if (len == 0) {
                    return false;
                }
                i += len;
            }
            out.assign(reinterpret_cast<const char*>(p), n);
            return true;
        case kPrintableString:
        case kIa5String:
        case kVisibleString:
            if (!units) {
                out.assign(reinterpret_cast<const char*>(p), n);
                return true;
            }
            [[fallthrough]];
        case kTeletexString:  // read as Latin-1
            out.reserve(n);
            for (size_t i = 0; i < n;) {
                // Runs of ASCII are their own UTF-8.
                size_t end = i;
                while (end < n && p[end] < 0x80) {
                    ++end;
                }
                out.append(reinterpret_cast<const char*>(p + i), end - i);
                if (end < n) {
                    // A Latin-1 byte is its own code point: 0xE9 becomes C3 A9.
                    appendCodePoint(out, p[end]);
                    ++end;
                }
                i = end;
            }
            return true;
        case kBmpString:
            // An even length also keeps each two-byte load inside the content.
            if (n % 2 != 0) {
                return false;
            }
            for (size_t i = 0; i < n; i += 2) {
                uint32_t cp = loadBe16(p + i);
                if (!units && isSurrogate(cp)) {
                    // A high surrogate in the last unit has no partner; the 0 used instead fails
                    // the range test below.
                    const uint32_t low = i + 3 < n ? loadBe16(p + i + 2) : 0;
                    if (cp > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of two
                    // then skips the low surrogate.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
                appendCodePoint(out, cp);
            }
            return true;
        case kUniversalString:
            if (n % 4 != 0) {
                return false;
            }
            for (size_t i = 0; i < n; i += 4) {
                const uint32_t cp = loadBe32(p + i);
                if (cp > 0x10FFFF || (!units && isSurrogate(cp))) {
                    return false;
                }
                appendCodePoint(out, cp);
            }
            return true;
        default:
            return false;
    }
}

}  // namespace zavora
