/*
 * Converts bytes to and from text codes: Base64, quoted-printable, Base32, Base58, Ascii85 and a
 * 43-character code called Eda. Apart from Base58, the encoders work through the input in order
 * and append by way of an OutputBlock, which has to be flushed at the end and whose flush result
 * they return. Base58 treats its whole input as one large number and therefore works in allocated
 * buffers. The table-driven decoders use inverse tables built at compile time from the alphabets.
 * The only object state read here is m_lineLength, used by the two encoders that break lines.
 */
#include "encoding/codec/ContentCoding.h"

#include <array>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The '=' at index 32 lets the encoder write padding by the same lookup as data.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=";
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// 43 characters: the digits at 0 to 9, the letters at 10 to 35 and seven signs at 36 to 42.
constexpr char kEda[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ(),-./=";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Cannot collide with a real value, since the tables that use it hold positions below 64.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeInverse(const char* alphabet, uint32_t n) {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) {
        v = kInvalid;
    }
    for (uint32_t i = 0; i < n; ++i) {
        t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    }
    return t;
}

// Built from the standard alphabet only, so '-' and '_' of the URL alphabet count as invalid when
// decoding.
constexpr std::array<uint8_t, 256> kBase64Inverse = makeInverse(kBase64Std, 64);
constexpr std::array<uint8_t, 256> kBase58Inverse = makeInverse(kBase58, 58);

// Base32 decoding table over the low 7 bits: both letter cases, '2'-'7',
// '=' as 32 (the pad), everything else 255.
constexpr std::array<uint8_t, 128> makeBase32Inverse() {
    std::array<uint8_t, 128> t{};
    for (auto& v : t) {
        v = 255;
    }
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<uint8_t>(i);
        t['a' + i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        t['2' + i] = static_cast<uint8_t>(26 + i);
    }
    t['='] = 32;
    return t;
}
constexpr std::array<uint8_t, 128> kBase32Inverse = makeBase32Inverse();

// Eda: alphabet position; '(' to 'Z' outside the alphabet give 0, characters
// outside '(' to 'Z' give 36.
constexpr std::array<uint8_t, 256> makeEdaInverse() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = (c >= '(' && c <= 'Z') ? 0 : 36;
    }
    for (int i = 0; i < 43; ++i) {
        t[static_cast<uint8_t>(kEda[i])] = static_cast<uint8_t>(i);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kEdaInverse = makeEdaInverse();

// Writes one group of four characters for n bytes, where n is 1 to 3 and only those n bytes are
// read. The bytes are left-aligned in 24 bits and cut into four 6-bit indexes. The single byte
// 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
template <class Block>
void putBase64Group(Block& block, const uint8_t* p, uint32_t n, const char* alphabet) {
    uint32_t v = static_cast<uint32_t>(p[0]) << 16;
    if (n > 1) {
        v |= static_cast<uint32_t>(p[1]) << 8;
    }
    if (n > 2) {
        v |= p[2];
    }
    block.put2(static_cast<uint8_t>(alphabet[(v >> 18) & 0x3F]),
               static_cast<uint8_t>(alphabet[(v >> 12) & 0x3F]));
    block.put2(n > 1 ? static_cast<uint8_t>(alphabet[(v >> 6) & 0x3F]) : '=',
               n > 2 ? static_cast<uint8_t>(alphabet[v & 0x3F]) : '=');
}

// The high bit is ignored here as in the other comparisons of the quoted-printable decoder.
bool isLineEndBlank7(uint8_t c) { return asciiIsWhite(c & 0x7F); }

}  // namespace

// ---------------------------------------------------------------- base64

bool ContentCoding::encodeBase64(const void* data, uint32_t length, StringBuffer& out) {
    return encodeBase64WithAlphabet(data, length, kBase64Std, out);
}

// Differs from encodeBase64 only in the last two characters of the alphabet; '=' padding is
// written here too.
bool ContentCoding::encodeBase64Url(const void* data, uint32_t length, StringBuffer& out) {
    return encodeBase64WithAlphabet(data, length, kBase64Url, out);
}

// The alphabet must hold at least 64 characters; a null one stands for the standard alphabet. The
// padding character is '=' whatever the alphabet.
bool ContentCoding::encodeBase64WithAlphabet(const void* data, uint32_t length,
                                             const char* alphabet, StringBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    if (alphabet == nullptr) {
        alphabet = kBase64Std;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<StringBuffer, 256> block(out);
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t n = length - i < 3 ? length - i : 3;
        putBase64Group(block, p + i, n, alphabet);
    }
    return block.flush();
}

bool ContentCoding::encodeBase64Lines(const void* data, uint32_t length, StringBuffer& out) const {
    // An upper bound for the text, computed in 64 bits so that it cannot wrap: the characters, two
    // more per line and the final CRLF. For 57 bytes and a line length of 76 that is 78 + 2 + 3 =
    // 83, while 80 are written. m_lineLength is a divisor, so it must not be 0.
    uint64_t n = (4 * static_cast<uint64_t>(length) + 8) / 3;
    uint64_t reserve = n + 2 * n / m_lineLength + 3;
    if (reserve > 0xFFFFFFF0u || !out.expandBy(static_cast<uint32_t>(reserve))) {
        return false;
    }
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<StringBuffer, 256> block(out);
    // Only whole groups of three go through the loop; the rest is written after it, because
    // padding may stand only at the end.
    uint32_t full = length / 3 * 3;
    uint32_t col = 0;
    for (uint32_t i = 0; i < full; i += 3) {
        putBase64Group(block, p + i, 3, kBase64Std);
        col += 4;
        // Lines break between groups, so a line length that is not a multiple of 4 is rounded up:
        // 70 breaks after 72 characters.
        if (col >= m_lineLength) {
            block.put2('\r', '\n');
            col = 0;
        }
    }
    if (full < length) {
        putBase64Group(block, p + full, length - full, kBase64Std);
    }
    block.put2('\r', '\n');
    return block.flush();
}

// Returns a null-terminated buffer from allocBytes that the caller owns. Null stands for empty
// input, input that is too long and a failed allocation alike.
char* ContentCoding::encodeBase64Alloc(const void* data, uint32_t length, uint32_t& outLength) {
    outLength = 0;
    // At this limit the text length is 0xFFFFFFEC, so the length and its terminator still fit in
    // 32 bits.
    if (data == nullptr || length == 0 || length > 0xBFFFFFF0u) {
        return nullptr;
    }
    uint32_t textLen = (length + 2) / 3 * 4;
    char* text = reinterpret_cast<char*>(allocBytes(textLen + 1));
    if (text == nullptr) {
        return nullptr;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    char* o = text;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t n = length - i < 3 ? length - i : 3;
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        v |= n > 1 ? static_cast<uint32_t>(p[i + 1]) << 8 : 0;
        v |= n > 2 ? p[i + 2] : 0;
        *o++ = kBase64Std[(v >> 18) & 0x3F];
        *o++ = kBase64Std[(v >> 12) & 0x3F];
        *o++ = n > 1 ? kBase64Std[(v >> 6) & 0x3F] : '=';
        *o++ = n > 2 ? kBase64Std[v & 0x3F] : '=';
    }
    *o = 0;
    outLength = textLen;
    return text;
}

// Collects four valid characters at a time and turns them into three bytes. The output buffer must
// have room for length * 3 / 4 bytes; nothing is checked here. Decoding stops at the first '=' or
// NUL, and other characters outside the standard alphabet, such as line breaks, are passed over.
uint32_t ContentCoding::decodeBase64Into(const char* text, uint32_t length, uint8_t* out) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    uint32_t quad[4];
    uint32_t have = 0;
    uint32_t produced = 0;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = t[i];
        if (c == '=' || c == 0) {
            break;
        }
        uint8_t v = kBase64Inverse[c];
        if (v == kInvalid) {
            continue;
        }
        quad[have++] = v;
        if (have == 4) {
            uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            out[produced++] = static_cast<uint8_t>(x >> 16);
            out[produced++] = static_cast<uint8_t>(x >> 8);
            out[produced++] = static_cast<uint8_t>(x);
            have = 0;
        }
    }
    // The text may end inside a group, with or without padding. Two characters carry one byte and
    // three carry two; a single one is too little for a byte and is dropped. "QQ==" leaves 16 and
    // 16, so x = 0x410000 and the one byte is 0x41.
    if (have >= 2) {
        uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (have > 2 ? quad[2] << 6 : 0);
        out[produced++] = static_cast<uint8_t>(x >> 16);
        if (have == 3) {
            out[produced++] = static_cast<uint8_t>(x >> 8);
        }
    }
    return produced;
}

bool ContentCoding::decodeBase64(const char* text, uint32_t length, DataBuffer& out) {
    // The result replaces the content of out, whereas the other decoders that fill a DataBuffer
    // append to it.
    out.clear();
    if (text == nullptr || length == 0) {
        return true;
    }
    uint32_t room = static_cast<uint32_t>(static_cast<uint64_t>(length) * 3 / 4 + 8);
    uint8_t* dst = out.getAppendPtr(room);
    if (dst == nullptr) {
        return false;
    }
    out.addToSize(decodeBase64Into(text, length, dst));
    return true;
}

// Returns a buffer the caller must free with deleteBytes. Text without a single valid character
// still gives a buffer, with outLength 0.
uint8_t* ContentCoding::decodeBase64Alloc(const char* text, uint32_t length, uint32_t& outLength) {
    outLength = 0;
    if (text == nullptr || length == 0) {
        return nullptr;
    }
    uint32_t room = static_cast<uint32_t>(static_cast<uint64_t>(length) * 3 / 4 + 8);
    uint8_t* buf = allocBytes(room);
    if (buf == nullptr) {
        return nullptr;
    }
    outLength = decodeBase64Into(text, length, buf);
    // The terminator is not counted in outLength. It fits because of the 8 spare bytes in room.
    buf[outLength] = 0;
    return buf;
}

bool ContentCoding::decodeBase64ToSb(StringBuffer& out, const char* text) {
    if (text == nullptr || *text == 0) {
        return true;
    }
    uint32_t n = 0;
    uint8_t* bytes = decodeBase64Alloc(text, cstrLen(text), n);
    // Empty text was handled above, so null can only mean a failed allocation.
    if (bytes == nullptr) {
        return false;
    }
    bool ok = out.appendN(bytes, n);
    deleteBytes(bytes);
    return ok;
}

// Accepts the padding and white space besides the alphabet, as encoded text is often broken into
// lines.
static bool isBase64Char(uint32_t c) {
    return (c < 256 && kBase64Inverse[c] != kInvalid) || c == '=' || c == ' ' || c == '\t' ||
           c == '\r' || c == '\n';
}

// Looks at single characters only, not at the length or the place of '=', so an empty text passes
// and so does any plain word made of letters.
bool ContentCoding::isBase64Text(const char* text, uint32_t length) {
    if (text == nullptr) {
        return false;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    for (uint32_t i = 0; i < length; ++i) {
        if (!isBase64Char(t[i])) {
            return false;
        }
    }
    return true;
}

bool ContentCoding::isBase64TextUtf16(const void* data, uint32_t length) {
    if (data == nullptr || length <= 2) {
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The little-endian byte-order mark is required. After it each 16-bit unit must have a zero
    // high byte; an odd last byte is not looked at.
    if (p[0] != 0xFF || p[1] != 0xFE) {
        return false;
    }
    for (uint32_t i = 2; i + 1 < length; i += 2) {
        if (p[i + 1] != 0 || !isBase64Char(p[i])) {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------- quoted-printable

bool ContentCoding::encodeQuotedPrintable(const void* data, uint32_t length,
                                          StringBuffer& out) const {
    if (data == nullptr || length == 0) {
        return true;
    }
    if (!out.expandBy(length)) {
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Leaves a column for the '=' of a soft break: with a line length of 76, 75 characters and the
    // '=' fill the line.
    const uint32_t maxCol = m_lineLength - 1;
    OutputBlock<StringBuffer, 2000> block(out);
    uint32_t col = 0;
    // Set right after "=FF" was written: a literal 'F' then would make the
    // decoder read "=FFFFFFxx" as one sign-extended escape.
    bool afterFF = false;
    auto crlfAt = [&](uint32_t k) { return k + 1 < length && p[k] == '\r' && p[k + 1] == '\n'; };
    auto escape = [&](uint8_t c, bool mayBreak) {
        // Keeps the three characters of an escape on one line. With maxCol 75 an escape starts at
        // column 72 at the latest and ends at 75, where the '=' of a soft break still fits.
        if (mayBreak && col + 2 >= maxCol) {
            block.put('=');
            block.put2('\r', '\n');
            col = 0;
        }
        block.put('=');
        block.put2(static_cast<uint8_t>(kHexUpper[c >> 4]),
                   static_cast<uint8_t>(kHexUpper[c & 15]));
        col += 3;
    };
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = p[i];
        const bool escapeF = afterFF && c == 'F';
        afterFF = false;
        // In SMTP a line holding only "." ends the message, and mbox files start a message with
        // "From ". Escaping the first character protects such lines, including those created by a
        // soft break. No break is needed before the escape, since the column is 0.
        if (col == 0 && c == '.') {
            escape(c, false);
        } else if (col == 0 && c == 'F' && i + 4 < length &&
                   std::memcmp(p + i + 1, "rom ", 4) == 0) {
            escape(c, false);
        } else if (escapeF) {
            escape(c, true);
        } else if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) {
            block.put(c);
            ++col;
        } else if (asciiIsBlank(c) && i + 1 < length && !crlfAt(i + 1)) {
            // A blank may stay as it is only when more text follows on its line. The decoder
            // strips blanks at a line end, so "a " before a CRLF must become "a=20".
            block.put(c);
            ++col;
        } else if (c == '\r' && i + 1 < length && p[i + 1] == '\n') {
            // A CRLF pair is a real line end and passes unescaped. A lone CR or LF goes to the
            // branch below as =0D or =0A.
            block.put2('\r', '\n');
            ++i;
            col = 0;
        } else {
            escape(c, true);
            // The bytes 0xFF and "FFFF41" would be written as "=FFFFFF41", which the decoder takes
            // for the one byte 0x41. With the first 'F' escaped they read "=FF=46FFF41".
            afterFF = c == 0xFF;
        }
        // No soft break when the text's own CRLF comes next, because that already ends the line.
        if (col >= maxCol && !crlfAt(i + 1)) {
            block.put('=');
            block.put2('\r', '\n');
            col = 0;
        }
    }
    return block.flush();
}

// Works line by line: strips trailing blanks, resolves the escapes, then writes a CRLF unless the
// line ended in a soft break. "a=3Db=", LF, "c" gives "a=bc". Null or empty text, or text
// beginning with a NUL, returns false.
bool ContentCoding::decodeQuotedPrintable(const char* text, uint32_t length,
                                          DataBuffer& out) const {
    if (text == nullptr || length == 0) {
        return false;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    // The text ends at the first NUL, even when length goes further.
    const void* nul = std::memchr(t, 0, length);
    if (nul != nullptr) {
        length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - t);
    }
    if (length == 0) {
        return false;
    }
    OutputBlock<DataBuffer, 2000> block(out);
    uint32_t pos = 0;
    while (pos < length) {
        const uint8_t* line = t + pos;
        const void* lf = std::memchr(line, '\n', length - pos);
        uint32_t lineLen =
            lf ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - line) : length - pos;
        bool endedWithLf = lf != nullptr;
        pos += lineLen + (endedWithLf ? 1 : 0);

        uint32_t n = lineLen;
        while (n > 0 && isLineEndBlank7(line[n - 1])) {
            --n;
        }
        // A line of nothing but blanks keeps them; only its CR and LF characters are removed.
        if (n == 0) {
            n = lineLen;
            while (n > 0 && ((line[n - 1] & 0x7F) == '\r' || (line[n - 1] & 0x7F) == '\n')) {
                --n;
            }
        }
        bool soft = false;
        uint32_t i = 0;
        while (i < n) {
            uint8_t c = line[i];
            if ((c & 0x7F) != '=') {
                block.put(c);
                ++i;
                continue;
            }
            // The '=' is the last character once trailing blanks are gone, so "= " at a line end
            // is a soft break as well.
            if (i + 1 == n) {
                soft = true;
                ++i;
                continue;
            }
            // "=FFFFFFxx": an escape written from a sign-extended 32-bit value.
            if (i + 9 <= n && (line[i + 1] & 0x5F) == 'F' && (line[i + 2] & 0x5F) == 'F' &&
                (line[i + 3] & 0x7F) == 'F' && (line[i + 4] & 0x7F) == 'F' &&
                (line[i + 5] & 0x7F) == 'F' && (line[i + 6] & 0x7F) == 'F') {
                // Only the last two digits matter: "=FFFFFFE9" gives 0xE9. A character that is no
                // hex digit counts as 0 here.
                int hi = asciiHexValue(line[i + 7] & 0x7F);
                int lo = asciiHexValue(line[i + 8] & 0x7F);
                block.put(static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
                i += 9;
                continue;
            }
            // Both digits must lie on this line, or the escape counts as malformed.
            int hi = i + 2 < n ? asciiHexValue(line[i + 1] & 0x7F) : -1;
            int lo = i + 2 < n ? asciiHexValue(line[i + 2] & 0x7F) : -1;
            if (hi >= 0 && lo >= 0) {
                block.put(static_cast<uint8_t>((hi << 4) | lo));
                i += 3;
                continue;
            }
            // A malformed escape is kept as text: the '=' is written and the characters after it
            // are read normally, so "=ZZ" stays "=ZZ".
            block.put('=');
            ++i;
        }
        // A bare LF and a CRLF both come out as CRLF. A last line without an LF gets no line end.
        if (endedWithLf && !soft) {
            block.put2('\r', '\n');
        }
    }
    return block.flush();
}

// ---------------------------------------------------------------- base32

bool ContentCoding::encodeBase32(const void* data, uint32_t length, StringBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Characters that carry data for a group of n bytes, which is 8 * n / 5 rounded up; the rest
    // of the eight are '='.
    static constexpr uint32_t kChars[6] = {0, 2, 4, 5, 7, 8};
    OutputBlock<StringBuffer, 400> block(out);
    for (uint32_t i = 0; i < length; i += 5) {
        uint32_t n = length - i < 5 ? length - i : 5;
        uint64_t v = 0;
        for (uint32_t k = 0; k < 5; ++k) {
            // Missing bytes count as 0, so that the group always fills 40 bits.
            v = (v << 8) | (k < n ? p[i + k] : 0);
        }
        for (uint32_t k = 0; k < 8; ++k) {
            // k = 0 takes the top five bits. The single byte 0x66 gives 12 and 24, then six times
            // index 32: "MY======".
            uint32_t idx = k < kChars[n] ? static_cast<uint32_t>((v >> (35 - 5 * k)) & 31) : 32;
            block.put(static_cast<uint8_t>(kBase32[idx]));
        }
    }
    return block.flush();
}

// Reads whole groups of eight characters and skips none, so the text must be padded and free of
// line breaks. A shorter rest at the end is not decoded.
bool ContentCoding::decodeBase32(const char* text, uint32_t length, DataBuffer& out) {
    if (text == nullptr || length == 0) {
        return true;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    OutputBlock<DataBuffer, 400> block(out);
    for (uint32_t i = 0; i + 8 <= length; i += 8) {
        uint32_t s[8];
        for (uint32_t k = 0; k < 8; ++k) {
            // The mask keeps the index inside the 128 entries of the table.
            s[k] = kBase32Inverse[t[i + k] & 0x7F];
        }
        // Each byte is put together from neighbouring 5-bit values, and the casts cut off the bits
        // above 8. The remainders turn a pad value of 32 into 0, as in 32 / 4 % 8. For "MY======"
        // the first byte is 12 * 8 + 24 / 4 = 102.
        uint8_t b[5] = {
            static_cast<uint8_t>(s[0] * 8 + (s[1] / 4 % 8)),
            static_cast<uint8_t>(s[1] * 64 + (s[2] % 32) * 2 + (s[3] / 16 % 2)),
            static_cast<uint8_t>(s[3] * 16 + (s[4] / 2 % 16)),
            static_cast<uint8_t>(s[4] * 128 + (s[5] % 32) * 4 + (s[6] / 8 % 4)),
            static_cast<uint8_t>(s[6] * 32 + (s[7] % 32)),
        };
        // The encoder's groups hold 8, 7, 5, 4 or 2 data characters, so it is enough to look for
        // padding at positions 7, 5, 4 and 2. "MY======" has it at all four, which leaves one
        // byte.
        uint32_t n = 5;
        if (s[7] == 32) {
            n = 4;
            if (s[5] == 32) {
                n = 3;
                if (s[4] == 32) {
                    n = 2;
                    if (s[2] == 32) {
                        n = 1;
                    }
                }
            }
        }
        block.putBytes(b, n);
    }
    return block.flush();
}

// ---------------------------------------------------------------- base58

bool ContentCoding::encodeBase58(const void* data, uint32_t length, StringBuffer& out,
                                 LogBase& /*log*/) {
    return encodeBase58Raw(data, length, out);
}

// Reads the bytes as one big-endian number and converts it to base 58. Leading zero bytes would
// vanish in a number, so each is written as a '1'. The bytes 00 61 give "12g": 0x61 is 97 = 1 * 58
// + 39, and the digits 1 and 39 are '2' and 'g'.
bool ContentCoding::encodeBase58Raw(const void* data, uint32_t length, StringBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t zeros = 0;
    while (zeros < length && p[zeros] == 0) {
        ++zeros;
    }
    // log(256) / log(58) < 1.38: digits needed per input byte.
    uint64_t size64 = static_cast<uint64_t>(length - zeros) * 138 / 100 + 1;
    if (size64 > 0xFFFFFFF0u) {
        return false;
    }
    uint32_t size = static_cast<uint32_t>(size64);
    uint8_t* digits = allocBytes(size);
    if (digits == nullptr) {
        return false;
    }
    std::memset(digits, 0, size);
    uint32_t high = size - 1;  // lowest index reached by any pass so far
    // Each input byte multiplies the number so far by 256 and adds itself, starting from the
    // lowest digit at the end of the array.
    for (uint32_t i = zeros; i < length; ++i) {
        uint32_t carry = p[i];
        uint32_t j = size - 1;
        for (;; --j) {
            carry += 256u * digits[j];
            digits[j] = static_cast<uint8_t>(carry % 58);
            carry /= 58;
            // Stopping on a zero carry alone would leave higher digits unmultiplied, so the pass
            // must also reach the highest digit used before. For 97 the first step stores 39 with
            // carry 1, the next stores 1 and ends with high = 0.
            if (j == 0 || (j <= high && carry == 0)) {
                break;
            }
        }
        high = j;
    }
    // The size was an estimate and may leave unused zeros in front. When the input holds only zero
    // bytes, nothing but the '1' characters remains.
    uint32_t first = 0;
    while (first < size && digits[first] == 0) {
        ++first;
    }
    uint32_t textLen = zeros + (size - first);
    char* text = reinterpret_cast<char*>(allocBytes(textLen + 1));
    if (text == nullptr) {
        deleteBytes(digits);
        return false;
    }
    std::memset(text, '1', zeros);
    for (uint32_t k = first; k < size; ++k) {
        text[zeros + k - first] = kBase58[digits[k]];
    }
    text[textLen] = 0;
    bool ok = out.appendN(text, textLen);
    deleteBytes(text);
    deleteBytes(digits);
    return ok;
}

// Fills exactly bufSize bytes with the big-endian number, padded with zeros in front. It gives no
// special meaning to a leading '1'; decodeBase58 deals with that. On failure buf is not written.
bool ContentCoding::decodeBase58Raw(const char* text, uint32_t textLen, uint8_t* buf,
                                    uint32_t bufSize, LogBase& log) {
    uint32_t numLimbs = (bufSize + 3) / 4;
    uint32_t* limbs = allocU32Array(numLimbs);
    if (limbs == nullptr) {
        return false;
    }
    std::memset(limbs, 0, sizeof(uint32_t) * numLimbs);
    uint32_t partial = bufSize % 4;
    // Covers the bytes of limbs[0] that lie beyond bufSize. A size of 6 takes two limbs, only two
    // bytes of the first are usable and the mask is 0xFFFF0000.
    uint32_t topMask = partial != 0 ? (0xFFFFFFFFu << (8 * partial)) : 0;
    bool ok = true;
    for (uint32_t i = 0; i < textLen; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c & 0x80) {
            log.logError("base58 decode error 1");
            ok = false;
            break;
        }
        uint8_t v = kBase58Inverse[c];
        if (v == kInvalid) {
            log.logError("base58 decode error 2");
            ok = false;
            break;
        }
        uint64_t carry = v;
        // limbs[0] is the most significant, so the carry runs from the last limb to the first.
        for (uint32_t j = numLimbs; j-- > 0;) {
            uint64_t t = static_cast<uint64_t>(limbs[j]) * 58 + carry;
            limbs[j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // The number has outgrown the limbs altogether; the next check catches one that fits the
        // limbs but not bufSize.
        if (carry != 0) {
            log.logError("base58 decode error 3");
            ok = false;
            break;
        }
        if ((limbs[0] & topMask) != 0) {
            log.logError("base58 decode error 4");
            ok = false;
            break;
        }
    }
    if (ok) {
        uint32_t o = 0;
        for (uint32_t j = 0; j < numLimbs; ++j) {
            // The first limb gives only its usable low bytes when bufSize is not a multiple of 4.
            uint32_t nb = (j == 0 && partial != 0) ? partial : 4;
            for (uint32_t k = nb; k-- > 0;) {
                buf[o++] = static_cast<uint8_t>(limbs[j] >> (8 * k));
            }
        }
    }
    deleteBytes(limbs);
    return ok;
}

bool ContentCoding::decodeBase58(const char* text, DataBuffer& out, LogBase& log) {
    if (text == nullptr) {
        return true;
    }
    uint32_t ones = 0;
    while (text[ones] == '1') {
        ++ones;
    }
    const char* rest = text + ones;
    uint32_t restLen = cstrLen(rest);
    // A base 58 digit is worth about 0.7322 bytes, so 733 / 1000 plus one is enough. For "12g" the
    // rest is "2g" and the size 2.
    uint32_t bufSize = static_cast<uint32_t>(static_cast<uint64_t>(restLen) * 733 / 1000 + 1);
    uint8_t* buf = allocBytes(bufSize);
    if (buf == nullptr) {
        return false;
    }
    if (!decodeBase58Raw(rest, restLen, buf, bufSize, log)) {
        deleteBytes(buf);
        return false;
    }
    // Drops the zeros that only pad the number; the real leading zeros come from the counted '1'
    // characters. "12g" decodes to a buffer of 00 61, of which 61 is kept, and one zero is put in
    // front.
    uint32_t first = 0;
    while (first < bufSize && buf[first] == 0) {
        ++first;
    }
    bool ok = out.appendByteN(0, ones) && out.append(buf + first, bufSize - first);
    deleteBytes(buf);
    return ok;
}

// --------------------------------------------------------------- ascii85

bool ContentCoding::encodeAscii85(const void* data, uint32_t length, StringBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<StringBuffer, 256> block(out);
    for (uint32_t i = 0; i < length; i += 4) {
        uint32_t n = length - i < 4 ? length - i : 4;
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            v = (v << 8) | (k < n ? p[i + k] : 0);
        }
        // Only a full group may be shortened, since 'z' decodes to four bytes. A single zero byte
        // at the end is written as "!!".
        if (n == 4 && v == 0) {
            block.put('z');
            continue;
        }
        uint8_t chars[5];
        // The remainders come out lowest digit first, so the array is filled from the back.
        for (uint32_t k = 5; k-- > 0;) {
            chars[k] = static_cast<uint8_t>(v % 85 + 33);
            v /= 85;
        }
        // A short group of n bytes needs only its first n + 1 characters; the single byte 0x4D
        // gives "9`".
        block.putBytes(chars, n + 1);
    }
    return block.flush();
}

// Checks the characters and finds the end in a first pass, so a foreign character fails before
// anything is decoded. The markers "<~" and "~>" are both optional, and text after "~>" is not
// looked at.
bool ContentCoding::decodeAscii85(const StringBuffer& text, DataBuffer& out, LogBase& log) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text.getString());
    uint32_t len = text.getSize();
    if (t == nullptr || len == 0) {
        return true;
    }
    uint32_t i = 0;
    while (i < len && asciiIsWhite(t[i])) {
        ++i;
    }
    if (len - i >= 2 && t[i] == '<' && t[i + 1] == '~') {
        i += 2;
    }
    if (i >= len) {
        return true;
    }
    uint32_t end = i;
    for (; end < len; ++end) {
        uint8_t c = t[end];
        if (c == '~') {
            if (end + 1 < len && t[end + 1] == '>') {
                break;
            }
            log.logError("Invalid ascii85 input: char not in ascii85 alphabet.");
            return false;
        }
        if (!((c >= ' ' && c <= 'u') || c == '\t' || c == '\n' || c == '\r' || c == 'z')) {
            log.logError("Invalid ascii85 input: char not in ascii85 alphabet.");
            return false;
        }
    }
    OutputBlock<DataBuffer, 256> block(out);
    while (i < end) {
        // Blanks between groups are skipped before looking for 'z'.
        while (i < end && asciiIsWhite(t[i])) {
            ++i;
        }
        if (i >= end) {
            break;
        }
        if (t[i] == 'z') {
            block.putBytes("\0\0\0\0", 4);
            ++i;
            continue;
        }
        uint32_t digits[5];
        uint32_t n = 0;
        while (i < end && n < 5) {
            uint8_t c = t[i++];
            // White space inside a group is skipped too, so a group may run across a line break.
            if (!asciiIsWhite(c)) {
                digits[n++] = static_cast<uint32_t>(c) - 33;
            }
        }
        if (n == 0) {
            break;
        }
        bool final = n < 5;
        for (uint32_t k = n; k < 5; ++k) {
            // Missing characters count as the highest digit, which makes up for the part the
            // encoder cut off. "9`" becomes 24, 63, 84, 84, 84 and the top byte 0x4D; with zeros
            // it would be 0x4C.
            digits[k] = 84;
        }
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            v = v * 85 + digits[k];
        }
        // 50529027 * 85 is exactly 0xFFFFFFFF, so anything larger would wrap in the multiplication
        // below.
        if (v > 50529027u) {
            log.logError(final ? "Invalid ascii85 input in final chunk: integer overflow."
                               : "Invalid ascii85 input: integer overflow.");
            return false;
        }
        v *= 85;
        // An unsigned sum smaller than one of its terms has wrapped. After the largest allowed v
        // only a last digit of 0 fits.
        if (v + digits[4] < v) {
            log.logError(final ? "Invalid ascii85 input in final chunk: integer overflow.."
                               : "Invalid ascii85 input: integer overflow..");
            return false;
        }
        v += digits[4];
        uint8_t b[4];
        storeBe32(b, v);
        // A final group of n characters holds n - 1 bytes, so a lone last character adds none.
        block.putBytes(b, final ? n - 1 : 4);
    }
    return block.flush();
}

// ------------------------------------------------------------------- eda

bool ContentCoding::encodeEda(const void* data, uint32_t length, StringBuffer& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<StringBuffer, 256> block(out);
    uint32_t i = 0;
    // Two bytes become three base 43 digits, highest first; 43 * 43 * 43 = 79507 is enough for
    // 65536 values. The bytes 01 02 make 258 = 6 * 43 and give "060".
    for (; i + 1 < length; i += 2) {
        uint32_t v = loadBe16(p + i);
        block.put(static_cast<uint8_t>(kEda[v / 1849]));
        block.put2(static_cast<uint8_t>(kEda[(v % 1849) / 43]), static_cast<uint8_t>(kEda[v % 43]));
    }
    // An odd last byte fits in two digits, as 43 * 43 = 1849. 255 is 5 * 43 + 40 and gives "5.".
    if (i < length) {
        block.put2(static_cast<uint8_t>(kEda[p[i] / 43]), static_cast<uint8_t>(kEda[p[i] % 43]));
    }
    return block.flush();
}

// Three characters give two bytes and a rest of two gives one; a single leftover character gives
// nothing. No character is rejected or skipped, because the table has a value for each, and only
// the low 16 bits of a group are kept.
bool ContentCoding::decodeEda(const char* text, uint32_t length, DataBuffer& out) {
    if (text == nullptr || length == 0) {
        return true;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    OutputBlock<DataBuffer, 256> block(out);
    uint32_t i = 0;
    for (; i + 2 < length; i += 3) {
        uint32_t v =
            kEdaInverse[t[i]] * 1849u + kEdaInverse[t[i + 1]] * 43u + kEdaInverse[t[i + 2]];
        block.put2(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
    }
    if (length - i == 2) {
        block.put(static_cast<uint8_t>(kEdaInverse[t[i]] * 43u + kEdaInverse[t[i + 1]]));
    }
    return block.flush();
}

}  // namespace zavora
