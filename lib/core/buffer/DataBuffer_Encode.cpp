// DataBuffer: bytes to and from their text encodings, Unicode detection and
// the conversion of XML documents to UTF-8.

#include "core/buffer/DataBuffer.h"

#include <cstdint>
#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/charset/zvCharset.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"
#include "encoding/codec/Uu.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

namespace {

// Both directions use this id: the switch in appendEncodedById and the "decimal" branch of
// encodeBytesByName. They must agree, or text written by one could not be read by the other.
constexpr int kIdDecimal = 19;

// A copy of the text with spaces, tabs, CR and LF removed at both ends.
bool trimmedCopy(const char* text, StringBuffer& out) {
    if (!out.append(text)) {
        return false;
    }
    out.trim();
    return true;
}

// Base64 of a text, decoded straight into the buffer when it is empty (the
// decoder replaces its output), else through a scratch buffer appended after.
bool decodeBase64Append(const StringBuffer& text, DataBuffer& out) {
    // Only an empty destination may be handed to the decoder directly; with bytes already present,
    // its replacing output would lose them.
    if (out.getSize() == 0) {
        return ContentCoding::decodeBase64(text.getString(), text.getSize(), out);
    }
    DataBuffer tmp;
    // The scratch buffer holds the same decoded bytes as the destination, so it takes over the
    // same m_secure setting.
    tmp.m_secure = out.m_secure;
    // A failed decode returns before anything is appended, so in this branch the destination keeps
    // exactly what it had.
    if (!ContentCoding::decodeBase64(text.getString(), text.getSize(), tmp)) {
        return false;
    }
    return out.appendDb(tmp);
}

bool isListSeparator(char c) {
    return asciiIsWhite(c) || c == ',';
}

bool startsWith3(const uint8_t* p, uint32_t n, uint8_t a, uint8_t b, uint8_t c) {
    // The length is tested first, so no byte beyond a short buffer is read.
    return n >= 3 && p[0] == a && p[1] == b && p[2] == c;
}

// Runs one whole-buffer conversion into `out` (cleared first).
bool convertAll(uint32_t fromPage, const DataBuffer& in, DataBuffer& out, LogBase& log) {
    out.clear();
    EncodingConvert conv;
    return conv.EncConvert(fromPage, 65001, in.getData(), in.getSize(), out, log);
}

// The Unicode form of a document that starts with '<' written without a
// byte-order mark, or 0: the first four bytes tell the unit size and order.
uint32_t formOfLeadingAngle(const uint8_t* p, uint32_t n) {
    if (n < 4) {
        return 0;
    }
    // This test must come before the two-byte one below: 3C 00 00 00 also begins with '<' and a
    // zero and would otherwise be taken for 1200. The bytes 3C 00 3F 00 fail here and do give
    // 1200.
    if (p[0] == '<' && p[1] == 0 && p[2] == 0 && p[3] == 0) {
        return 12000;
    }
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == '<') {
        return 12001;
    }
    if (p[0] == '<' && p[1] == 0) {
        return 1200;
    }
    if (p[0] == 0 && p[1] == '<') {
        return 1201;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text to bytes

bool DataBuffer::appendEncoded(const char* text, const char* encodingName) {
    // Null text succeeds even with a null name, but empty text with a null name fails, because the
    // name is checked between the two.
    if (text == nullptr) {
        return true;
    }
    if (encodingName == nullptr) {
        return false;
    }
    if (*text == 0) {
        return true;
    }
    // The encoding table is asked first. Only when it gives 0 is the name tried as a charset, and
    // the resulting code page is passed on as if it were an id. Ids and code pages therefore share
    // one number range, and a table id must not equal a code page that is meant to reach the
    // default case.
    int id = _clsEncode::encodingIdFromName(encodingName);
    if (id != 0) {
        return appendEncodedById(text, id);
    }
    StringBuffer name;
    if (!name.append(encodingName)) {
        return false;
    }
    name.toLowerCase();
    name.trim();
    return appendEncodedById(text, static_cast<int>(charsetNameToCodePage(name)));
}

// Decodes UTF-8 text by number and appends the bytes. Numbers with a case of their own are text
// encodings or plain UTF-8; the rest are taken as code pages and converted from 65001. Where
// trimmedCopy is used, white space around the text does not reach the decoder.
bool DataBuffer::appendEncodedById(const char* text, int id) {
    if (text == nullptr || *text == 0) {
        return true;
    }
    const uint32_t len = cstrLen(text);
    StringBuffer sb;
    // The scratch text can hold the same content as this buffer, so it gets the same setting
    // before anything is put in it.
    sb.setSecure(m_secure);
    LogNull nullLog;
    switch (id) {
        case 0:
        case 6:
        case 65001:
            return append(text, len);
        case 1:
        case 24:
            return sb.appendN(text, len) && decodeBase64Append(sb, *this);
        case 2: {
            ContentCoding cc;
            return cc.decodeQuotedPrintable(text, len, *this);
        }
        case 3:
        case 25:
            return trimmedCopy(text, sb) && sb.hexDecodeTo(*this);
        case 4:
            (void)urlDecodeToBytes(text, *this);
            return true;
        case 7:
            return trimmedCopy(text, sb) &&
                   ContentCoding::decodeBase32(sb.getString(), sb.getSize(), *this);
        case 10:
            // Maps the URL alphabet to the standard one so that the common Base64 decoder can be
            // used. Unlike case 20, no padding is added.
            if (!trimmedCopy(text, sb)) {
                return false;
            }
            sb.base64UrlToStd();
            return decodeBase64Append(sb, *this);
        case 17:
            return trimmedCopy(text, sb) &&
                   ContentCoding::decodeBase58(sb.getString(), *this, nullLog);
        case 18:
            if (!sb.append(text)) {
                return false;
            }
            // Colons go before the hex decoding, so "AB:CD" is read as "ABCD" and gives the two
            // bytes AB CD.
            sb.removeChar(':');
            sb.trim();
            return sb.hexDecodeTo(*this);
        case kIdDecimal:
            // The big-integer decoding of the encoding table.
            return sb.append(text) && _clsEncode::decodeById(kIdDecimal, sb, *this, true, nullLog);
        case 20:
            if (!trimmedCopy(text, sb)) {
                return false;
            }
            sb.base64UrlToStd();
            // Restores padding that was left off, so that the length becomes a multiple of four:
            // "TQ" turns into "TQ==" and "TWE" into "TWE=". A text whose length is already such a
            // multiple is left as it is.
            if (sb.getSize() % 4 == 2) {
                (void)sb.append("==");
            } else if (sb.getSize() % 4 == 3) {
                (void)sb.appendChar('=');
            }
            return decodeBase64Append(sb, *this);
        case 21:
            return ContentCoding::decodeEda(text, len, *this);
        case 22: {
            // Unescaping goes to scratch text first, so malformed input fails before this buffer
            // is changed.
            if (!StringBuffer::jsonUnescapeAppend(text, len, sb)) {
                return false;
            }
            return append(sb.getString(), sb.getSize());
        }
        case 23:
            return appendDecList(text);
        case 26:
            return trimmedCopy(text, sb) && ContentCoding::decodeAscii85(sb, *this, nullLog);
        default: {
            EncodingConvert conv;
            return conv.EncConvert(65001, static_cast<uint32_t>(id), text, len, *this, nullLog);
        }
    }
}

// Reads decimal byte values separated by white space or commas, so "72, 105,255" appends 48 69 FF
// in hex. Bytes are appended as they are read: when a later value is rejected, the earlier ones
// stay in the buffer.
bool DataBuffer::appendDecList(const char* text) {
    if (text == nullptr || *text == 0) {
        return true;
    }
    const char* p = text;
    while (*p != 0) {
        uint32_t consumed = 0;
        uint32_t v = cstrToUIntEx(p, consumed);
        if (consumed == 0) {
            // Nothing here can start a number: reading again at the same
            // place would never advance.
            return false;
        }
        // More than three significant digits is above 255 even where the
        // reader's 32-bit value wrapped.
        uint32_t digits = 0;
        bool leading = true;
        for (uint32_t i = 0; i < consumed; ++i) {
            char c = p[i];
            // The span taken by the number reader may hold other characters than digits, and those
            // do not count towards the length.
            if (c < '0' || c > '9') {
                continue;
            }
            // Leading zeros carry no value, so "0007" counts one digit and is accepted as 7, while
            // "4294967297" counts ten and is refused although it wraps to 1 in 32 bits.
            if (leading && c == '0') {
                continue;
            }
            leading = false;
            ++digits;
        }
        if (digits > 3 || v > 255) {
            return false;
        }
        (void)appendByte(static_cast<uint8_t>(v));
        p += consumed;
        // A whole run of separators is skipped at once, so "1,,2" gives two bytes and a trailing
        // comma does no harm.
        while (isListSeparator(*p)) {
            ++p;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Bytes to text

bool DataBuffer::hexEncodeBytes(const void* data, uint32_t n, bool withColons,
                                StringBuffer& out) {
    if (data == nullptr || n == 0) {
        return true;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Reserves the room once instead of growing per byte. With colons the reserve is one character
    // more than needed: three bytes give "0A:1B:2C", 8 characters out of 9.
    if (!out.expandBy(withColons ? n * 3 : n * 2)) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (withColons && i != 0 && !out.appendChar(':')) {
            return false;
        }
        // The high half of the byte comes first: 5E hex gives index 5 and index 14, hence "5E".
        if (!out.appendChar2(kDigits[p[i] >> 4], kDigits[p[i] & 15])) {
            return false;
        }
    }
    return true;
}

bool DataBuffer::encodeHex(StringBuffer& out) const {
    if (m_data == nullptr) {
        return true;
    }
    return hexEncodeBytes(m_data, m_size, false, out);
}

bool DataBuffer::encodeDb(const char* encodingName, StringBuffer& out) const {
    return encodeBytesByName(encodingName, m_data, m_size, out);
}

// Picks the encoder by comparing the trimmed name with each known spelling, ignoring case except
// in the fingerprint branch. The encoded text is added to out, but an unknown name empties out and
// returns false. Some branches return true whatever their encoder reports, so true does not prove
// that the text is complete.
bool DataBuffer::encodeBytesByName(const char* encodingName, const void* data, uint32_t n,
                                   StringBuffer& out) {
    StringBuffer nameSb;
    if (encodingName != nullptr) {
        (void)nameSb.append(encodingName);
    }
    nameSb.trim();
    const char* name = nameSb.getString();
    auto is = [name](const char* s) { return cstrICmp(name, s) == 0; };
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Null data is treated as zero bytes, whatever count was passed, so the branches below never
    // index a null pointer.
    if (p == nullptr) {
        n = 0;
    }
    LogNull nullLog;

    if (is("base64") || is("base-64")) {
        return ContentCoding::encodeBase64(p, n, out);
    }
    if (is("base64_mime")) {
        ContentCoding cc;
        return cc.encodeBase64Lines(p, n, out);
    }
    if (is("base58")) {
        return ContentCoding::encodeBase58(p, n, out, nullLog);
    }
    if (is("modBase64")) {
        return ContentCoding::encodeBase64Url(p, n, out);
    }
    if (is("base64url")) {
        bool ok = ContentCoding::encodeBase64Url(p, n, out);
        // The same alphabet as modBase64 but without padding: the single byte 4D ends as "TQ"
        // rather than "TQ==".
        while (out.lastChar() == '=') {
            out.shorten(1);
        }
        return ok;
    }
    if (is("Base32")) {
        return ContentCoding::encodeBase32(p, n, out);
    }
    // The digits after the prefix set the line length, so "qp-76" asks for 76. A number that is
    // missing, zero or negative keeps the coder's own default.
    if (cstrNICmp(name, "qp-", 3) == 0) {
        ContentCoding cc;
        int lineLength = cstrAtoi(name + 3);
        if (lineLength > 0) {
            cc.setLineLength(static_cast<uint32_t>(lineLength));
        }
        return cc.encodeQuotedPrintable(p, n, out);
    }
    if (is("qp") || is("quoted-printable")) {
        ContentCoding cc;
        return cc.encodeQuotedPrintable(p, n, out);
    }
    if (is("hex") || is("hexidecimal")) {
        (void)hexEncodeBytes(p, n, false, out);
        return true;
    }
    if (is("hexlower") || is("hex_lower") || is("hex-lower")) {
        // Lower-casing works on a whole string, so the digits are made in a scratch string; doing
        // it in out would also change text that was there before.
        StringBuffer hex;
        (void)hexEncodeBytes(p, n, false, hex);
        hex.toLowerCase();
        (void)out.appendSb(hex);
        return true;
    }
    // Matches by prefix and with case, so "thumbprint" and "fingerprint" both come here but
    // "Thumbprint" does not. The bytes A1 B2 become "a1:b2".
    if (std::strncmp(name, "finger", 6) == 0 || std::strncmp(name, "thumb", 5) == 0) {
        StringBuffer hex;
        bool ok = hexEncodeBytes(p, n, true, hex);
        hex.toLowerCase();
        return out.appendSb(hex) && ok;
    }
    if (is("declist")) {
        for (uint32_t i = 0; i < n; ++i) {
            // The comma is written before each value but the first, so 01 FF gives "1,255", a form
            // that appendDecList reads back.
            if ((i != 0 && !out.appendChar(',')) || !out.appendUInt(p[i])) {
                return false;
            }
        }
        return true;
    }
    if (is("asc") || is("ascii") || is("ansi")) {
        return out.appendN(p, n);
    }
    if (is("url") || is("url_rfc3986") || is("url_oauth")) {
        (void)urlEncodeRfc3986(p, n, out);
        return true;
    }
    if (is("url_rfc1738")) {
        (void)urlEncodeRfc1738(p, n, out);
        return true;
    }
    if (is("url_rfc2396")) {
        (void)urlEncodeRfc2396(p, n, out);
        return true;
    }
    if (is("uu")) {
        DataBuffer bytes;
        // The coder takes a DataBuffer, so the raw pointer and count are wrapped in one for the
        // call.
        bytes.borrowData(p, n);
        Uu uu;
        return uu.uu_encode(bytes, "", "", out);
    }
    if (is("B")) {
        return ContentCoding::encodeBWord(p, n, "utf-8", out);
    }
    if (is("Q")) {
        ContentCoding cc;
        return cc.encodeQWord(p, n, "utf-8", out);
    }
    if (is("eda")) {
        return ContentCoding::encodeEda(p, n, out);
    }
    if (is("decimal")) {
        // The big-integer encoding of the encoding table.
        DataBuffer bytes;
        bytes.borrowData(p, n);
        _clsEncode enc;
        enc.setEncodingId(kIdDecimal);
        XString text;
        (void)enc.encodeBytes(bytes, text, false, nullLog);
        (void)out.append(text.getUtf8());
        return true;
    }
    if (is("json")) {
        bool ok = out.appendN(p, n);
        return out.jsonEscape() && ok;
    }
    // No name matched. The output is emptied so that a caller who ignores the result does not use
    // old text as the encoding.
    out.clear();
    return false;
}

// Converts the bytes to UTF-16 first and sets the text from those units. The result of the
// conversion is not passed on: when it yields no bytes, out stays empty and the call still returns
// true.
bool DataBuffer::decodeToXString(const char* charsetName, XString& out) const {
    out.weakClear();
    _zvCharset charset;
    (void)charset.setByName(charsetName);
    DataBuffer utf16;
    LogNull nullLog;
    EncodingConvert conv;
    (void)conv.EncConvert(charset.getCodePage(), 1200, m_data, m_size, utf16, nullLog);
    if (utf16.getSize() == 0) {
        return true;
    }
    // The count is in units, not bytes: 10 bytes of UTF-16 make 5 units.
    return out.setFromUtf16N(reinterpret_cast<const char16_t*>(utf16.getData()),
                             utf16.getSize() / 2);
}

// ---------------------------------------------------------------------------
// Unicode detection

int DataBuffer::detectUnicodeCodePage() const {
    // Returns a Windows code page number, or -1 when nothing points to Unicode. Byte-order marks
    // are tested first because they are definite; counting zero bytes is only an estimate for text
    // without a mark.
    if (m_marker != kMarker || m_data == nullptr) {
        return -1;
    }
    const uint8_t* p = m_data;
    const uint32_t n = m_size;
    // FF FE 00 00 also starts with the UTF-16LE mark, so the four-byte test has to precede the
    // two-byte one.
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
        return 12000;
    }
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
        return 12001;
    }
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        return 1200;
    }
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        return 1201;
    }
    if (startsWith3(p, n, 0xEF, 0xBB, 0xBF)) {
        return 65001;
    }
    // About one byte in eight must be zero: 80 bytes need 10 zeros at offsets of one parity. Below
    // 8 bytes the division would give 0, so one zero is required instead.
    const uint32_t threshold = n < 8 ? 1 : n / 8;
    // Zero bytes at odd offsets point to UTF-16LE text, at even offsets to
    // UTF-16BE.
    static constexpr struct {
        uint32_t firstOffset;
        int page;
    } kPatterns[2] = {{1, 1200}, {0, 1201}};
    for (const auto& pattern : kPatterns) {
        uint32_t count = 0;
        for (uint32_t i = pattern.firstOffset; i < n; i += 2) {
            // The 33rd zero decides at once, which caps the evidence needed in large buffers: 1000
            // bytes would otherwise need 125. The little-endian pattern is counted first, so it
            // wins when both would qualify.
            if (p[i] == 0 && ++count > 32) {
                return pattern.page;
            }
        }
        if (count != 0 && count >= threshold) {
            return pattern.page;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// XML documents to UTF-8

bool DataBuffer::convertXmlToUtf8(LogBase& log) {
    // Tries the evidence from strongest to weakest: a byte-order mark, zero bytes near the start,
    // then the charset named in the XML declaration. Only null data returns false; a document left
    // unchanged still returns true, so the result does not tell whether a conversion took place.
    if (m_data == nullptr) {
        return false;
    }
    DataBuffer out;
    out.m_secure = m_secure;

    // A byte-order mark names the form; the four-byte marks of UTF-32 are
    // tested before the UTF-16 marks they begin with.
    int bomPage = detectUnicodeCodePage();
    if (m_size >= 2 && ((m_data[0] == 0xFF && m_data[1] == 0xFE) ||
                        (m_data[0] == 0xFE && m_data[1] == 0xFF) ||
                        (m_size >= 4 && m_data[0] == 0 && m_data[1] == 0 && m_data[2] == 0xFE &&
                         m_data[3] == 0xFF))) {
        (void)convertAll(static_cast<uint32_t>(bomPage), *this, out, log);
        takeDb(out);
        return true;
    }
    if (startsWith3(m_data, m_size, 0xEF, 0xBB, 0xBF)) {
        // The content is UTF-8 already, so dropping the three mark bytes is all that is needed.
        removeHead(3);
        return true;
    }

    // Zero bytes near the start: a Unicode form without a mark. A document
    // that starts with '<' tells its form by its first four bytes, which is
    // tried first; then the forms in a fixed order.
    bool unicodeFailed = false;
    // Text in UTF-8 or a single-byte charset has no zero bytes, so one among the first 200 bytes
    // is enough to try the Unicode forms.
    const uint32_t head = m_size < 200 ? m_size : 200;
    if (std::memchr(m_data, 0, head) != nullptr) {
        // Wrong guesses are expected in this loop, so their failures are kept out of the caller's
        // log.
        LogNull nullLog;
        // The first entry is 0 when the leading bytes tell nothing, and the loop skips it.
        // Otherwise it repeats one of the four that follow, which costs a second try only when the
        // first has failed.
        uint32_t pages[5] = {formOfLeadingAngle(m_data, m_size), 1200, 1201, 12000, 12001};
        for (uint32_t page : pages) {
            if (page == 0) {
                continue;
            }
            // A failed try may have appended part of its output.
            if (convertAll(page, *this, out, nullLog)) {
                takeDb(out);
                return true;
            }
        }
        unicodeFailed = true;
        out.clear();
    }

    // The declared charset.
    if (!appendByte(0)) {
        return true;
    }
    const char* text = reinterpret_cast<const char*>(m_data);
    StringBuffer value;
    const char* decl = cstrIStr(text, "<?xml");
    const char* close = decl != nullptr ? cstrChr(decl, '>') : nullptr;
    if (close != nullptr) {
        // Works on a copy of the declaration without spaces and in lower case, so that encoding =
        // "ISO-8859-1" is found as encoding="iso-8859-1" while the document itself keeps its form.
        StringBuffer d;
        (void)d.appendN(decl, static_cast<uint32_t>(close - decl));
        (void)d.removeChar(' ');
        d.toLowerCase();
        const char* s = d.getString();
        const char* attr = cstrStr(s, "encoding=\"");
        if (attr == nullptr) {
            attr = cstrStr(s, "encoding='");
        }
        if (attr != nullptr) {
            // Both search strings are 10 characters long, quote included, so the same step reaches
            // the value in either case.
            const char* v = attr + 10;
            const char* end = cstrChr(v, '"');
            if (end == nullptr) {
                end = cstrChr(v, '\'');
            }
            if (end != nullptr) {
                (void)value.appendN(v, static_cast<uint32_t>(end - v));
            }
        }
    }
    (void)shorten(1);

    if (value.getSize() == 0 || value.equals("utf-8")) {
        return true;
    }
    // Without zero bytes near the start the content is not really UTF-16, whatever the declaration
    // says, so it is kept. If zeros were seen but each try failed, the declared name gets its
    // chance below.
    if (value.equals("utf-16") && !unicodeFailed) {
        return true;
    }
    // The lookup gets its own copy, so the conversion below receives the name just as it was read.
    StringBuffer probe;
    (void)probe.appendSb(value);
    uint32_t page = charsetNameToCodePage(probe);
    if (page == 0) {
        return true;
    }
    EncodingConvert conv;
    (void)conv.convertFromCharset(value, 65001, m_data, m_size, out, log);
    takeDb(out);
    return true;
}

// Finds the word "encoding" in any case, then the next '=', and copies what lies before the
// following quote: encoding = "utf-8" gives utf-8. The output is cleared first, so it is empty
// after a failure, and an empty value also returns false.
bool DataBuffer::getEncodingAttr(const char* text, StringBuffer& out) {
    out.clear();
    if (text == nullptr) {
        return false;
    }
    const char* p = cstrIStr(text, "encoding");
    if (p == nullptr) {
        return false;
    }
    p = cstrChr(p, '=');
    if (p == nullptr) {
        return false;
    }
    ++p;
    while (asciiIsWhite(*p)) {
        ++p;
    }
    if (*p == 0) {
        return false;
    }
    if (*p == '"') {
        ++p;
    }
    if (*p == '\'') {
        ++p;
    }
    // Either kind of quote ends the value; without one the end is unknown and nothing is copied.
    const char* end = cstrChrEither(p, '"', '\'');
    if (end == nullptr) {
        return false;
    }
    (void)out.appendN(p, static_cast<uint32_t>(end - p));
    return out.getSize() != 0;
}

// ---------------------------------------------------------------------------
// Wide text

uint32_t DataBuffer::replaceAllWide(const char16_t* find, const char16_t* repl) {
    // Builds the result in a second buffer and swaps it in at the end, so when an append fails the
    // original stays whole and 0 is returned. Returns the number of replacements.
    if (find == nullptr || *find == 0 || m_data == nullptr) {
        return 0;
    }
    uint32_t findLen = 0;
    while (find[findLen] != 0) {
        ++findLen;
    }
    uint32_t replLen = 0;
    // A null replacement has length 0, the same as an empty one.
    while (repl != nullptr && repl[replLen] != 0) {
        ++replLen;
    }
    const uint32_t units = m_size / 2;
    if (units < findLen) {
        return 0;
    }
    const char16_t* text = reinterpret_cast<const char16_t*>(m_data);
    const char16_t* hit = wcsIStrN(text, units, find, findLen);
    if (hit == nullptr) {
        return 0;
    }
    DataBuffer out;
    out.m_secure = m_secure;
    uint32_t count = 0;
    uint32_t pos = 0;
    while (hit != nullptr) {
        uint32_t at = static_cast<uint32_t>(hit - text);
        if (!out.append(text + pos, (at - pos) * 2) || !out.append(repl, replLen * 2)) {
            return 0;
        }
        ++count;
        // The search goes on behind the match in the original text. Inserted text is never
        // searched, so replacing "a" by "aa" ends, and "aa" is found once in "aaa".
        pos = at + findLen;
        hit = pos < units ? wcsIStrN(text + pos, units - pos, find, findLen) : nullptr;
    }
    // Measured in bytes, so an odd last byte is kept: with 11 bytes and pos 5, one byte is still
    // copied.
    if (!out.append(text + pos, m_size - pos * 2)) {
        return 0;
    }
    takeDb(out);
    return count;
}

}  // namespace zavora
