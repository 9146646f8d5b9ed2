// ContentCoding: MIME encoded words (RFC 2047) and star parameter values
// (RFC 2231).

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/zvCharset.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"

namespace zavora {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Each input byte becomes at most three characters, so the buffer is sized for that worst case
// plus the NUL. The length cap keeps length * 3 + 1 within 32 bits: 0x50000000 * 3 is 0xF0000000.
// The caller owns the result and frees it with deleteBytes.
char* encodeQ(const void* data, uint32_t length, bool escapeComma, uint32_t& outLength) {
    outLength = 0;
    if (data == nullptr || length == 0 || length > 0x50000000u) {
        return nullptr;
    }
    char* out = reinterpret_cast<char*>(allocBytes(length * 3 + 1));
    if (out == nullptr) {
        return nullptr;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t w = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = p[i];
        // '_' stands for a space, so a real '_' must be escaped: "a b_c" becomes "a_b=5Fc".
        if (c == ' ') {
            out[w++] = '_';
        } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_' &&
                   !(escapeComma && c == ',')) {
            out[w++] = static_cast<char>(c);
        } else {
            // The high nibble comes first: byte 0xE9 gives "=E9".
            out[w++] = '=';
            out[w++] = kHexUpper[c >> 4];
            out[w++] = kHexUpper[c & 15];
        }
    }
    out[w] = 0;
    outLength = w;
    return out;
}

// Appends bytes leaving out zero bytes.
bool appendNoZeros(StringBuffer& out, const uint8_t* p, uint32_t n) {
    // Non-zero bytes are counted in `run` and appended in one piece when a zero byte or the end is
    // reached. For 41 42 00 43 that means two appends, "AB" and "C".
    uint32_t run = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] == 0) {
            if (run != 0 && !out.appendN(p + i - run, run)) {
                return false;
            }
            run = 0;
        } else {
            ++run;
        }
    }
    return run == 0 || out.appendN(p + n - run, run);
}

// True for n == 0 as well. CR and LF do not count as blanks here, unlike in onlyLinearWhiteSpace.
bool onlyBlanks(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != ' ' && p[i] != '\t') {
            return false;
        }
    }
    return true;
}

// Linear white space between encoded words (RFC 2047 section 6.2): spaces,
// TABs and the CR LF of a folded header line.
bool onlyLinearWhiteSpace(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') {
            return false;
        }
    }
    return true;
}

// Searches the range [s, end) without relying on a NUL. Returns null when the pattern is absent or
// longer than the range.
const char* findStr(const char* s, const char* end, const char* pat) {
    size_t m = std::strlen(pat);
    for (const char* p = s; p + m <= end; ++p) {
        if (std::memcmp(p, pat, m) == 0) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

char* ContentCoding::encodeQAlloc(const void* data, uint32_t length, uint32_t& outLength) {
    return encodeQ(data, length, false, outLength);
}

char* ContentCoding::encodeQAllocComma(const void* data, uint32_t length, uint32_t& outLength) {
    return encodeQ(data, length, true, outLength);
}

uint8_t* ContentCoding::decodeQAlloc(const char* text, uint32_t length, uint32_t& outLength) {
    outLength = 0;
    if (text == nullptr) {
        return nullptr;
    }
    // Length 0 means "measure the text", so a caller holding an empty slice of a longer string
    // must not call this; it would decode everything up to the NUL.
    if (length == 0) {
        length = static_cast<uint32_t>(std::strlen(text));
    }
    if (length == 0) {
        return nullptr;
    }
    // Decoding never lengthens the text, so the input length plus one byte for the NUL is enough.
    uint8_t* out = allocBytes(length + 1);
    if (out == nullptr) {
        return nullptr;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t w = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = p[i];
        if (c == '_') {
            out[w++] = ' ';
        } else if (c == '=') {
            // Both digits must lie inside the given length, so a '=' among the last two characters
            // is never paired with bytes beyond it. "=41" gives 'A'; "=4" and "=zz" keep their '='
            // as a literal.
            int hi = i + 2 < length ? asciiHexValue(p[i + 1]) : -1;
            int lo = i + 2 < length ? asciiHexValue(p[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out[w++] = static_cast<uint8_t>(hi * 16 + lo);
                i += 2;
            } else {
                out[w++] = '=';
            }
        } else if (c < 32 || c == '?' || (c >= 127 && c <= 159)) {
            // Raw control bytes, '?' and 127 to 159 are dropped. The same values written as
            // escapes were handled above and do get through: "=0A" yields a line feed.
            continue;
        } else {
            out[w++] = c;
        }
    }
    out[w] = 0;
    outLength = w;
    return out;
}

bool ContentCoding::encodeQWord(const void* data, uint32_t length, const char* charset,
                                StringBuffer& out) const {
    // Nothing to encode counts as success, and no empty word is written.
    if (data == nullptr || length == 0) {
        return true;
    }
    uint32_t n = 0;
    char* q = encodeQ(data, length, m_escapeCommas, n);
    if (q == nullptr) {
        return false;
    }
    // The && chain stops at the first failed append, so on false `out` may already hold the start
    // of the word. The bytes "a b" with a null charset give "=?utf-8?Q?a_b?=".
    bool ok = out.append("=?") &&
              out.append(charset != nullptr && *charset != 0 ? charset : "utf-8") &&
              out.append("?Q?") && out.appendN(q, n) && out.append("?=");
    deleteBytes(q);
    return ok;
}

bool ContentCoding::encodeBWord(const void* data, uint32_t length, const char* charset,
                                StringBuffer& out) {
    // There is no default charset name here, unlike in encodeQWord; encodeBWordsFolded fills one
    // in before it calls.
    if (data == nullptr || charset == nullptr || length == 0) {
        return true;
    }
    uint32_t n = 0;
    char* b = encodeBase64Alloc(data, length, n);
    if (b == nullptr) {
        return false;
    }
    bool ok = out.append("=?") && out.append(charset) && out.append("?B?") && out.appendN(b, n) &&
              out.append("?=");
    deleteBytes(b);
    return ok;
}

bool ContentCoding::encodeBWordsFolded(const void* data, uint32_t length, bool fold,
                                       uint32_t codePage, const char* charset, StringBuffer& out,
                                       LogBase& log) {
    if (data == nullptr || length == 0) {
        return true;
    }
    // Name and code page are replaced together, so the name written into the words matches the
    // code page used for conversion.
    if (codePage == 0 || charset == nullptr) {
        codePage = 65001;
        charset = "utf-8";
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (onlyBlanks(p, length)) {
        return out.appendN(p, length);
    }
    bool plain = true;
    // ISO-2022 text consists of 7-bit bytes even for non-ASCII characters, so a test for bytes
    // from 0x80 up would miss it. For these code pages ESC, '$' and '[' are taken as signs that
    // encoding is needed.
    const bool iso2022 = codePage >= 50220 && codePage <= 50225;
    for (uint32_t i = 0; i < length && plain; ++i) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            plain = false;
        } else if (iso2022) {
            plain = c != 0x1B && c != '$' && c != '[';
        } else {
            plain = c != '\r' && c != '\n';
        }
    }
    if (plain) {
        return out.appendN(p, length);
    }
    if (!fold || length <= 60) {
        return encodeBWord(p, length, charset, out);
    }
    // Cutting the source bytes directly could split a multi-byte character. In UTF-32 every
    // character takes 4 bytes, so 72-byte pieces hold 18 whole characters. 40 characters make 160
    // bytes, cut into 72, 72 and 16, which gives words of 18, 18 and 4 characters.
    DataBuffer utf32;
    EncodingConvert conv;
    (void)conv.EncConvert(codePage, 12000, p, length, utf32, log);
    if (utf32.getSize() == 0) {
        return true;
    }
    const uint32_t total = utf32.getSize();
    for (uint32_t off = 0; off < total; off += 72) {
        uint32_t piece = total - off < 72 ? total - off : 72;
        DataBuffer back;
        (void)conv.EncConvert(12000, codePage, utf32.getData() + off, piece, back, log);
        // The line break and space that join the words are not part of the value; QB_DecodeToUtf8
        // drops them again.
        if (off != 0 && !out.append("\r\n ")) {
            return false;
        }
        if (!encodeBWord(back.getData(), back.getSize(), charset, out)) {
            return false;
        }
    }
    return true;
}

bool ContentCoding::encodeQWordsFolded(const void* data, uint32_t length, bool fold,
                                       uint32_t codePage, const char* charset,
                                       StringBuffer& out) const {
    if (data == nullptr || length == 0) {
        return true;
    }
    if (codePage == 0 || charset == nullptr) {
        codePage = 65001;
        charset = "utf-8";
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Copied as is, because Q coding would turn these spaces into '_' inside a word.
    if (onlyBlanks(p, length)) {
        return out.appendN(p, length);
    }
    // Short or unfolded values become a single word even when they are plain ASCII;
    // encodeBWordsFolded copies such text unchanged instead.
    if (!fold || length < 61) {
        return encodeQWord(p, length, charset, out);
    }
    LogNull log;
    EncodingConvert conv;
    DataBuffer utf16;
    (void)conv.EncConvert(codePage, 1200, p, length, utf16, log);
    const uint32_t total = utf16.getSize();
    // The offset counts bytes of UTF-16, so 100 bytes are 50 units. A value of 120 units takes 240
    // bytes and gives words of 50, 50 and 20 units, each converted back to the target code page
    // before encoding.
    for (uint32_t off = 0; off < total; off += 100) {
        uint32_t piece = total - off < 100 ? total - off : 100;
        DataBuffer back;
        (void)conv.EncConvert(1200, codePage, utf16.getData() + off, piece, back, log);
        if (off != 0 && !out.append("\r\n ")) {
            return false;
        }
        if (!encodeQWord(back.getData(), back.getSize(), charset, out)) {
            return false;
        }
    }
    return true;
}

bool ContentCoding::QB_DecodeToUtf8(StringBuffer& text, LogBase& log) {
    // The result is built separately because `cur`, `word` and `body` point into the text's own
    // buffer until the loop ends.
    StringBuffer result;
    const char* const start = text.getString();
    const char* const end = start + text.getSize();
    const char* cur = start;
    while (cur < end) {
        const char* word = findStr(cur, end, "=?");
        if (word == nullptr) {
            // A tail of only spaces and TABs is dropped; any other tail is kept whole, including
            // its leading blanks.
            if (!onlyBlanks(reinterpret_cast<const uint8_t*>(cur),
                            static_cast<uint32_t>(end - cur))) {
                (void)result.appendN(cur, static_cast<uint32_t>(end - cur));
            }
            break;
        }
        uint32_t gap = static_cast<uint32_t>(word - cur);
        // White space alone before a word is dropped, so a value folded into several words joins
        // up again. A gap with other characters, such as " and ", is kept with its spaces.
        if (!onlyLinearWhiteSpace(cur, gap)) {
            (void)result.appendN(cur, gap);
        }
        // =?charset?X?text?=; what does not form one stays as it is.
        const char* csStart = word + 2;
        const char* q1 = static_cast<const char*>(std::memchr(csStart, '?', end - csStart));
        const char* close = nullptr;
        // The bound ensures that q1[1] and q1[2] can be read. The search for "?=" starts after the
        // second '?', since in "?Q?=41?=" that '?' and the '=' of the escape would otherwise pass
        // for the end of the word.
        if (q1 != nullptr && q1 + 3 < end && q1[2] == '?') {
            close = findStr(q1 + 3, end, "?=");
        }
        // Without a complete word the rest of the text is copied unchanged and scanning ends.
        if (close == nullptr) {
            (void)result.appendN(word, static_cast<uint32_t>(end - word));
            break;
        }
        char coding = q1[1];
        const char* body = q1 + 3;
        StringBuffer cs;
        (void)cs.appendN(csStart, static_cast<uint32_t>(q1 - csStart));
        if (cs.equalsIgnoreCase("8bit")) {
            cs.setString("utf-8");
        }
        uint32_t bodyLen = static_cast<uint32_t>(close - body);
        // An empty body is skipped here because decodeQAlloc reads length 0 as "up to the NUL" and
        // would run on into the text after the word.
        if (bodyLen != 0) {
            uint32_t n = 0;
            // Any coding letter other than B or b is decoded as Q.
            uint8_t* bytes = (coding == 'B' || coding == 'b') ? decodeBase64Alloc(body, bodyLen, n)
                                                              : decodeQAlloc(body, bodyLen, n);
            if (bytes != nullptr) {
                StringBuffer probe;
                (void)probe.appendSb(cs);
                // UTF-8 bytes need no conversion and only lose their zero bytes. Bytes in an
                // unknown charset take the same route in the last branch.
                if (cs.equalsIgnoreCase("utf-8")) {
                    (void)appendNoZeros(result, bytes, n);
                } else if (isKnownCharsetName(probe)) {
                    DataBuffer conv8;
                    EncodingConvert conv;
                    if (conv.convertFromCharset(cs, 65001, bytes, n, conv8, log)) {
                        (void)result.appendN(conv8.getData(), conv8.getSize());
                    } else {
                        // A failed conversion is logged but does not stop the decoding; whatever
                        // was converted is still appended.
                        log.logError("Errors in decoding from the specified charset.");
                        log.logData("charset", cs.getString());
                        (void)result.appendN(conv8.getData(), conv8.getSize());
                    }
                } else {
                    (void)appendNoZeros(result, bytes, n);
                }
                deleteBytes(bytes);
            }
        }
        cur = close + 2;
    }
    text.takeSb(result);
    return true;
}

bool ContentCoding::decodeStarEncoded(const StringBuffer& value, const char* defaultCharset,
                                      StringBuffer& out, StringBuffer& outCharset, LogBase& log) {
    LogContextExitor ctx(log, "decodeStarEncoded");
    // Stays empty when the value names no charset; the default charset is not reported here.
    outCharset.clear();
    StringBuffer v;
    if (!v.appendSb(value) && value.getSize() != 0) {
        return false;
    }
    uint32_t codePage = 65001;
    // The two apostrophes must be adjacent. In "iso-8859-1''caf%E9" the name is "iso-8859-1" and
    // the text "caf%E9", which unescapes to a final byte E9 and is then converted to the UTF-8
    // bytes C3 A9.
    const char* sep = v.getSize() != 0 ? std::strstr(v.getString(), "''") : nullptr;
    StringBuffer text;
    if (sep != nullptr) {
        const char* first = std::strchr(v.getString(), '\'');
        (void)outCharset.appendN(v.getString(), static_cast<uint32_t>(first - v.getString()));
        outCharset.toLowerCase();
        _zvCharset cs;
        bool known = cs.setByName(outCharset.getString());
        (void)text.append(sep + 2);
        // Percent escapes stand for bytes in the named charset, so they must be undone before the
        // conversion to UTF-8.
        if (text.containsChar('%')) {
            (void)urlDecodeInPlace(text);
        }
        // A name that is not recognised falls back to 65001 (UTF-8), as does a code page of 0.
        codePage = known || outCharset.getSize() == 0 ? cs.getCodePage() : 65001;
        if (codePage == 0) {
            codePage = 65001;
        }
    } else {
        (void)text.appendSb(v);
        if (text.containsChar('%')) {
            (void)urlDecodeInPlace(text);
        }
        _zvCharset cs;
        (void)cs.setByName(defaultCharset != nullptr ? defaultCharset : "utf-8");
        codePage = cs.getCodePage() == 0 ? 65001 : cs.getCodePage();
    }
    // Text already in UTF-8 is appended without a conversion.
    if (codePage == 65001) {
        return out.appendSb(text);
    }
    DataBuffer utf8;
    EncodingConvert conv;
    (void)conv.EncConvert(codePage, 65001, text.getString(), text.getSize(), utf8, log);
    return out.appendN(utf8.getData(), utf8.getSize());
}

}  // namespace zavora
