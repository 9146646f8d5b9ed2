// _clsEncode: encoding and decoding of bytes by encoding id.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/mp_int.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"
#include "encoding/codec/Uu.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

// These defaults let the uu, Q and B encodings work before a caller has set a mode, file name or
// charset.
_clsEncode::_clsEncode() {
    (void)m_uuMode.append("644");
    (void)m_uuFileName.setFromUtf8("file.dat");
    (void)m_qbCharset.setFromUtf8("utf-8");
}

namespace {

constexpr char kHexUpperDigits[] = "0123456789ABCDEF";

// The separator goes between bytes only: 0A FF with ":" gives "0A:FF". Digits come out in upper
// case, and callers that need lower case convert the finished text.
bool appendHex(const uint8_t* p, uint32_t n, const char* sep, StringBuffer& out) {
    for (uint32_t i = 0; i < n; ++i) {
        if (i != 0 && sep != nullptr && !out.append(sep)) {
            return false;
        }
        if (!out.appendChar2(kHexUpperDigits[p[i] >> 4], kHexUpperDigits[p[i] & 15])) {
            return false;
        }
    }
    return true;
}

// Appends n bytes keeping trailing zero bytes (appendN would drop them).
bool appendAllBytes(const uint8_t* p, uint32_t n, StringBuffer& out) {
    // Splits off the trailing zeros and appends them by count. For 41 00 42 00, k stops at 3:
    // three bytes go through appendN, inner zero included, and appendCharN adds the last one.
    uint32_t k = n;
    while (k > 0 && p[k - 1] == 0) {
        --k;
    }
    return out.appendN(p, k) && out.appendCharN(0, n - k);
}

// Decimal byte values separated by spaces, TABs, CR, LF or ','.
bool decodeDecList(const char* text, uint32_t n, DataBuffer& out) {
    uint32_t i = 0;
    while (i < n) {
        char c = text[i];
        if (asciiIsWhite(c) || c == ',') {
            ++i;
            continue;
        }
        uint32_t v = 0;
        bool digits = false;
        while (i < n && asciiIsDigit(text[i])) {
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
            // Checking after each digit keeps v at 255 or less before the next multiplication, so
            // even a very long run of digits cannot overflow. Leading zeros are accepted: "007"
            // gives 7.
            if (v > 255) {
                return false;
            }
            digits = true;
            ++i;
        }
        // The list ends here with success: "1,2;3" yields the bytes 1 and 2.
        if (!digits) {
            // Anything else ends the list.
            break;
        }
        if (!out.appendByte(static_cast<uint8_t>(v))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Each case writes into the local sb, which is added to `out` in one place at the end; only id 6
// and unknown ids return earlier. Without `append`, `out` is emptied before the id is examined, so
// it is empty after an unknown id too.
bool _clsEncode::encodeBytes(const DataBuffer& bytes, XString& out, bool append, LogBase& log) {
    if (!append) {
        out.clear();
    }
    const uint8_t* p = bytes.getData();
    const uint32_t n = bytes.getSize();
    StringBuffer sb;
    // The intermediate text takes over the secure setting of the output it is built for.
    sb.setSecure(out.isSecure());
    bool ok = true;
    switch (m_encodingId) {
        case 1:
            ok = ContentCoding::encodeBase64(p, n, sb);
            break;
        case 2: {
            ContentCoding cc;
            ok = cc.encodeQuotedPrintable(p, n, sb);
            break;
        }
        case 3:
            ok = appendHex(p, n, nullptr, sb);
            break;
        case 4:
            ok = urlEncodeBytes(bytes, sb);
            break;
        // The bytes are the text already, so they go straight to `out` without passing through sb.
        case 6:
            return out.appendUtf8N(reinterpret_cast<const char*>(p), n);
        case 7:
            ok = ContentCoding::encodeBase32(p, n, sb);
            break;
        case 8: {
            Uu uu;
            ok = uu.uu_encode(bytes, m_uuMode.getString(), m_uuFileName.getAnsi(), sb);
            break;
        }
        case 10:
            ok = ContentCoding::encodeBase64Url(p, n, sb);
            break;
        case 11:
            ok = urlEncodeRfc1738(p, n, sb);
            break;
        case 12:
            ok = urlEncodeRfc2396(p, n, sb);
            break;
        // Both ids share one encoder; they differ in name only.
        case 13:
        case 14:
            ok = urlEncodeRfc3986(p, n, sb);
            break;
        case 15: {
            ContentCoding cc;
            cc.m_escapeCommas = true;
            ok = cc.encodeQWord(p, n, m_qbCharset.getUtf8(), sb);
            break;
        }
        case 16:
            ok = ContentCoding::encodeBWord(p, n, m_qbCharset.getUtf8(), sb);
            break;
        case 17:
            ok = ContentCoding::encodeBase58(p, n, sb, log);
            break;
        case 18:
            ok = appendHex(p, n, ":", sb);
            sb.toLowerCase();
            break;
        case 19: {
            // Treats the whole input as a single unsigned integer, unlike id 23, which writes a
            // number for each byte.
            mp_int v;
            if (v.loadUnsignedBytes(p, static_cast<int>(n))) {
                ok = v.appendRadixText(sb, 10) == mp_int::Ok;
            } else {
                ok = false;
            }
            break;
        }
        case 20:
            ok = ContentCoding::encodeBase64Url(p, n, sb);
            // Id 20 is the form without padding, id 10 the same encoding with the encoder's output
            // left as it is. decodeById puts the padding back for id 20.
            while (sb.lastChar() == '=') {
                sb.shorten(1);
            }
            break;
        case 21:
            ok = ContentCoding::encodeEda(p, n, sb);
            break;
        case 22:
            // Needs appendAllBytes so that zero bytes at the end of the data are still there when
            // the text is escaped.
            ok = appendAllBytes(p, n, sb) && sb.jsonEscape();
            break;
        case 23:
            // `ok` in the loop condition stops at the first failed append. The bytes 1, 0, 255
            // become "1,0,255".
            for (uint32_t i = 0; i < n && ok; ++i) {
                ok = (i == 0 || sb.appendChar(',')) && sb.appendUInt(p[i]);
            }
            break;
        case 24: {
            ContentCoding cc;
            ok = cc.encodeBase64Lines(p, n, sb);
            break;
        }
        case 25:
            ok = appendHex(p, n, nullptr, sb);
            sb.toLowerCase();
            break;
        case 26:
            ok = ContentCoding::encodeAscii85(p, n, sb);
            break;
        default:
            return false;
    }
    // The append comes before the test of `ok`, so text produced before an encoder failed still
    // reaches `out`.
    return out.appendSbUtf8(sb) && ok;
}

// Handles the two ids that need more than the static table can see: 6 takes the ANSI form of the
// text, and 8 stores its results in this object. The others go to decodeById.
bool _clsEncode::decodeText(XString& text, DataBuffer& out, bool append, LogBase& log) {
    if (!append) {
        out.clear();
    }
    if (m_encodingId == 6) {
        const StringBuffer* ansi = text.getAnsiSb();
        return out.append(ansi->getString(), ansi->getSize());
    }
    // decodeById has no case for this id. The stored mode and file name are replaced whether or
    // not decoding succeeds, so values set earlier for encoding do not survive a call.
    if (m_encodingId == 8) {
        Uu uu;
        StringBuffer mode;
        StringBuffer fileName;
        bool ok = uu.uu_decode(text.getUtf8(), out, mode, fileName);
        m_uuMode.setSb(mode);
        (void)m_uuFileName.setFromAnsi(fileName.getString());
        return ok;
    }
    // Passes true because `out` has already been emptied above if the caller asked for that.
    return decodeById(m_encodingId, *text.getNarrowSb(), out, true, log);
}

// Decodes into tmp and appends that to `out` at the end. Cases that trim or replace characters
// work on `copy`, since `text` must stay unchanged.
bool _clsEncode::decodeById(int id, const StringBuffer& text, DataBuffer& out, bool append,
                            LogBase& log) {
    if (!append) {
        out.clear();
    }
    DataBuffer tmp;
    tmp.m_secure = out.m_secure;
    StringBuffer copy;
    copy.setSecure(text.isSecure());
    bool ok = true;
    switch (id) {
        case 1:
        case 24:
            // An empty text counts as success whatever appendSb returns for it.
            ok = copy.appendSb(text) || text.getSize() == 0;
            copy.trim();
            ok = ok && ContentCoding::decodeBase64(copy.getString(), copy.getSize(), tmp);
            break;
        case 2: {
            ContentCoding cc;
            ok = cc.decodeQuotedPrintable(text.getString(), text.getSize(), tmp);
            break;
        }
        case 3:
        case 25:
            ok = copy.appendSb(text) || text.getSize() == 0;
            copy.trim();
            (void)copy.hexDecodeTo(tmp);
            break;
        // One decoder serves all the URL variants, which differ only in what they escape when
        // encoding.
        case 4:
        case 11:
        case 12:
        case 13:
        case 14:
            (void)urlDecodeToBytes(text.getString(), tmp);
            break;
        case 6:
            return out.append(text.getString(), text.getSize());
        case 7:
            ok = copy.appendSb(text) || text.getSize() == 0;
            copy.trim();
            ok = ContentCoding::decodeBase32(copy.getString(), copy.getSize(), tmp) && ok;
            break;
        case 10:
        case 20:
            ok = copy.appendSb(text) || text.getSize() == 0;
            copy.trim();
            // Maps the URL-safe alphabet back to the standard one, so the ordinary base64 decoder
            // can be used.
            copy.replaceChar('-', '+');
            copy.replaceChar('_', '/');
            // Restores the padding that encodeBytes strips for this id: "QQ" has length 2 and
            // becomes "QQ==", the single byte 0x41. Text that still has its padding is a multiple
            // of 4 long and is left alone.
            if (id == 20) {
                if (copy.getSize() % 4 == 2) {
                    ok = ok && copy.append("==");
                } else if (copy.getSize() % 4 == 3) {
                    ok = ok && copy.append("=");
                }
            }
            ok = ok && ContentCoding::decodeBase64(copy.getString(), copy.getSize(), tmp);
            break;
        case 15:
        case 16:
            ok = copy.appendSb(text) || text.getSize() == 0;
            // Silences the log during the decoding. The push and the pop must stay paired, so no
            // return may be placed between them.
            log.pushNullLogging(true);
            (void)ContentCoding::QB_DecodeToUtf8(copy, log);
            log.popNullLogging();
            ok = ok && tmp.append(copy.getString(), copy.getSize());
            break;
        case 17:
            ok = copy.appendSb(text) || text.getSize() == 0;
            copy.trim();
            ok = ContentCoding::decodeBase58(copy.getString(), tmp, log) && ok;
            break;
        case 18:
            ok = copy.appendSb(text) || text.getSize() == 0;
            // Undoes the separators of encodeBytes: "0a:ff" becomes "0aff" before the hex
            // decoding.
            copy.removeChar(':');
            copy.trim();
            (void)copy.hexDecodeTo(tmp);
            break;
        case 19: {
            mp_int v;
            const char* t = text.getString();
            // A leading minus sign is dropped, so "-5" decodes like "5"; the bytes hold a
            // magnitude without a sign.
            if (*t == '-') {
                ++t;
            }
            ok = v.loadRadixText(t, 10) && v.appendUnsignedBytes(tmp);
            break;
        }
        case 21:
            ok = ContentCoding::decodeEda(text.getString(), text.getSize(), tmp);
            break;
        case 22: {
            StringBuffer sb;
            sb.setSecure(text.isSecure());
            (void)StringBuffer::jsonUnescapeAppend(text.getString(), text.getSize(), sb);
            // Up to the first NUL, as documented for this decoding.
            (void)tmp.appendStr(sb.getString());
            break;
        }
        case 23:
            ok = decodeDecList(text.getString(), text.getSize(), tmp);
            break;
        case 26:
            ok = ContentCoding::decodeAscii85(text, tmp, log);
            break;
        // Also reached by id 8, which only decodeText can decode because the block's mode and file
        // name need an object to hold them.
        default:
            return false;
    }
    // As in encodeBytes, whatever was decoded before a failure is still appended.
    return out.appendDb(tmp) && ok;
}

}  // namespace zavora
