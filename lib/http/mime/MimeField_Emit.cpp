// MimeField: writing the value back as header text.

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/CharsetNames.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/ContentCoding.h"
#include "http/mime/MimeControl.h"
#include "http/mime/MimeField.h"
#include "http/mime/zvEmailAddress.h"

namespace zavora {

namespace {

// Lines are folded once they would pass this column ...
constexpr uint32_t kMaxLineColumns = 78;
// ... at the first blank from this column on.
constexpr uint32_t kFoldColumn = 69;
// No fold this close to the start of a line.
constexpr uint32_t kMinFoldColumn = 32;

// Pages whose text is written as B words: the multibyte pages and a few
// single-byte ones whose Q form would be mostly escapes.
bool isBWordPage(uint32_t page) {
    switch (page) {
        case 932:
        case 936:
        case 949:
        case 950:
        case 874:
        case 1256:
        case 1361:
        case 1200:
        case 1201:
        case 20866:
        case 21866:
        case 28596:
            return true;
        default:
            // 65000 and 65001 lie just above this range, so UTF-8 is not a B-word page and reaches
            // its own branch in emitMfEncodedValue.
            return page >= 50001 && page <= 64999;
    }
}

// Both ends belong to the range. These pages switch character sets with escape sequences made of
// 7-bit bytes, so a test for bytes from 0x80 up cannot tell that their text needs encoding;
// callers pair this test with hasIso2022Escape.
bool isIso2022Page(uint32_t page) { return page >= 50220 && page <= 50230; }

// Converts UTF-8 text to a page; false when some character has no mapping.
bool convertFromUtf8(const StringBuffer& text, uint32_t page, DataBuffer& out) {
    // A failed conversion is an expected answer here, as the callers then try another page or
    // UTF-8, so its messages are kept out of the caller's log.
    LogNull quiet;
    EncodingConvert conv;
    return conv.EncConvert(65001, page, text.getString(), text.getSize(), out, quiet) &&
           !conv.wasImperfect();
}

bool appendBytes(StringBuffer& out, const uint8_t* p, uint32_t n) {
    return n == 0 || out.appendN(p, n);
}

bool isTrimByte(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Clearing out first matters for folding: appendFolded takes out's length as the current column,
// so a name such as "Subject: " already uses 9 columns of the first line.
bool MimeField::emitMfEncoded(StringBuffer& out, uint32_t codePage, const MimeControl& control,
                              LogBase& log) {
    out.clear();
    if (!isValidField()) {
        return false;
    }
    // A false result from appending an empty name does not count as a failure.
    if (!out.appendSb(m_mfName) && m_mfName.getSize() != 0) {
        return false;
    }
    if (!out.append(": ")) {
        return false;
    }
    return emitMfEncodedValue(out, codePage, control, log);
}

// Picks the page the bytes are really written in and whether encoded words use Q or B, then leaves
// the form to emitMfData. When a page cannot hold the text, the untouched UTF-8 value is written
// and labelled 65001, so bytes and label stay in step.
bool MimeField::emitMfEncodedValue(StringBuffer& out, uint32_t codePage, const MimeControl& control,
                                   LogBase& log) {
    if (!isValidField()) {
        return false;
    }
    const uint8_t* utf8 = reinterpret_cast<const uint8_t*>(m_value.getString());
    const uint32_t n = m_value.getSize();
    const bool sevenBit = m_value.is7bit(0);

    if (isBWordPage(codePage)) {
        // ASCII text needs no escape sequences on these pages, so it is appended as stored,
        // bypassing folding and the attribute and address forms.
        if (codePage >= 50220 && codePage <= 50225 && sevenBit) {
            return appendBytes(out, utf8, n);
        }
        DataBuffer converted;
        // The UTF-16 pages are never converted to: their bytes would hold NULs, which
        // emitMfAttributes takes as the end of the value. Their text goes out as UTF-8 B words
        // instead.
        if (codePage != 1200 && codePage != 1201 && convertFromUtf8(m_value, codePage, converted)) {
            return emitMfData(out, false, converted.getData(), converted.getSize(), codePage,
                              control, log);
        }
        return emitMfData(out, false, utf8, n, 65001, control, log);
    }
    if (codePage == 20127) {
        if (sevenBit) {
            return appendFolded(out, utf8, n);
        }
        return emitMfData(out, false, utf8, n, 65001, control, log);
    }
    if (codePage == 65001) {
        // Text with 8-bit characters gets B words. Q words are chosen for 7-bit text, where they
        // matter only if a CR or LF forces encoding.
        return emitMfData(out, sevenBit, utf8, n, 65001, control, log);
    }
    DataBuffer converted;
    if (convertFromUtf8(m_value, codePage, converted)) {
        return emitMfData(out, true, converted.getData(), converted.getSize(), codePage, control,
                          log);
    }
    // Text that the Western page cannot hold may fit Central European; what
    // neither holds goes out as UTF-8 rather than lose characters.
    if (codePage == 28591 || codePage == 1252) {
        // The failed first attempt may have left bytes behind, and they must not precede the
        // second result.
        converted.clear();
        if (convertFromUtf8(m_value, 28592, converted)) {
            return emitMfData(out, true, converted.getData(), converted.getSize(), 28592, control,
                              log);
        }
    }
    return emitMfData(out, true, utf8, n, 65001, control, log);
}

// Chooses the output form from m_kind. Address fields take the list form only if the control asks
// for it, the name is not From and the bytes hold an '@'; otherwise they fall through to plain
// text.
bool MimeField::emitMfData(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                           uint32_t codePage, const MimeControl& control, LogBase& log) {
    if (!isValidField()) {
        return false;
    }
    if (m_kind == kKindAttributes) {
        return emitMfAttributes(out, useQ, bytes, n, codePage, control, log);
    }
    if (m_kind == kKindAddresses && control.m_addressListOutput && !nameEquals("From") &&
        bytes != nullptr && std::memchr(bytes, '@', n) != nullptr) {
        StringBuffer probe;
        if (!probe.appendN(bytes, n) && n != 0) {
            return false;
        }
        // This placeholder stands where addresses would be, so a value holding it is written as
        // text and not parsed.
        if (!probe.containsSubstringNoCase("undisclosed-recipients")) {
            ExtPtrArray list;
            // The list owns the parsed addresses and frees them when it leaves scope, after
            // emitAsMimeField has used them. They are parsed from the UTF-8 m_value, not from the
            // converted bytes, so codePage is passed along for the output.
            list.m_deleteItems = true;
            (void)parseEmailAddressList(m_value.getString(), list, log);
            // A value in which no address could be read goes out as text
            // rather than vanish.
            if (list.getSize() != 0) {
                return emitAsMimeField(list, codePage, true, true, useQ, out, log);
            }
        }
    }
    return emitMfText(out, useQ, bytes, n, codePage, control, log);
}

bool MimeField::emitMfText(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                           uint32_t codePage, const MimeControl& control, LogBase& log) {
    (void)control;
    if (!isValidField()) {
        return false;
    }
    if (bytes == nullptr || n == 0) {
        return true;
    }
    if (codePage == 65000) {
        codePage = 65001;
    }
    bool needsEncoding = false;
    // With encoding switched off, as in HTTP mode, 8-bit bytes are written unchanged.
    if (m_allowEncoding) {
        for (uint32_t i = 0; i < n && !needsEncoding; ++i) {
            // Line breaks count as well as 8-bit bytes: address fields keep theirs in
            // post-processing, and a raw one could start a new header line.
            needsEncoding = bytes[i] >= 0x80 || bytes[i] == '\r' || bytes[i] == '\n';
        }
        // For example, the sequence ESC ( B that returns to ASCII is found by its "(B" tail,
        // although no byte has the high bit set.
        if (!needsEncoding && isIso2022Page(codePage)) {
            needsEncoding = hasIso2022Escape(bytes, n);
        }
        // Text that already holds encoded words goes out as it is.
        if (needsEncoding && hasEncodedWord(bytes, n)) {
            needsEncoding = false;
        }
    }
    if (needsEncoding) {
        return emitEncodedWords(out, useQ, bytes, n, codePage, log);
    }
    if (log.m_verboseMimeFields) {
        (void)log.logInfo("Does not need encoding...");
    }
    if (m_allowFolding) {
        return appendFolded(out, bytes, n);
    }
    return out.appendN(bytes, n);
}

bool MimeField::emitEncodedWords(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                                 uint32_t codePage, LogBase& log) {
    StringBuffer charset;
    // Declared outside the branch below because bytes may point into it until the encoders at the
    // end have run.
    DataBuffer utf8;
    if (!codePageToCharsetName(codePage, charset)) {
        // A page without a MIME name goes out as UTF-8.
        LogNull quiet;
        EncodingConvert conv;
        (void)conv.EncConvert(codePage, 65001, bytes, n, utf8, quiet);
        bytes = utf8.getData();
        n = utf8.getSize();
        codePage = 65001;
        (void)charset.setString("utf-8");
        // A conversion that yields nothing writes nothing and still reports success.
        if (n == 0) {
            return true;
        }
    }
    // Attribute and address values are pieces of a larger structure, so only unstructured text
    // lets the encoder break lines between its words.
    const bool fold = m_allowFolding && m_kind == kKindText;
    if (useQ) {
        ContentCoding cc;
        // A bare comma inside a Q word could be read as the separator between two addresses.
        cc.m_escapeCommas = m_kind == kKindAddresses;
        return cc.encodeQWordsFolded(bytes, n, fold, codePage, charset.getString(), out);
    }
    return ContentCoding::encodeBWordsFolded(bytes, n, fold, codePage, charset.getString(), out,
                                             log);
}

// Walks the value segment by segment, up to each ';' or '='. Outside HTTP mode, "text/plain;
// charset=utf-8; name=a b.txt" writes "text/plain;", then " charset=" with its value bare, then "
// name=" with the value quoted as "a b.txt".
bool MimeField::emitMfAttributes(StringBuffer& out, bool useQ, const uint8_t* bytes, uint32_t n,
                                 uint32_t codePage, const MimeControl& control, LogBase& log) {
    if (!isValidField()) {
        return false;
    }
    if (bytes == nullptr || n == 0) {
        return true;
    }
    // The two-byte characters of these pages may contain the byte values of ';', '=' or '"', so
    // splitting there could cut a character in half. The whole value is written as text.
    if (isIso2022Page(codePage) && hasIso2022Escape(bytes, n)) {
        return emitMfText(out, useQ, bytes, n, codePage, control, log);
    }
    if (n > 999000000u) {
        (void)log.logError("invalid dataSize detected.");
    }
    const uint8_t* p = bytes;
    uint32_t i = 0;
    while (i < n) {
        uint32_t j = i;
        while (j < n && p[j] != 0 && p[j] != ';' && p[j] != '=') {
            ++j;
        }
        // No delimiter is left, so the rest is plain text and ends the list.
        if (j == n) {
            return emitMfText(out, useQ, p + i, n - i, codePage, control, log);
        }
        // A NUL ends the list. The value scan below also stops at one, so the next turn of the
        // loop arrives here with an empty segment.
        if (p[j] == 0) {
            return true;
        }
        if (!emitMfText(out, useQ, p + i, j - i, codePage, control, log) ||
            !out.appendChar(static_cast<char>(p[j]))) {
            return false;
        }
        // The delimiter was the last byte, so "name=" ends without a value. Past this point p[j +
        // 1] exists.
        if (j == n - 1) {
            return true;
        }
        if (p[j] == ';') {
            i = j + 1;
            continue;
        }

        // name=value: the name is what was just written, less leading blanks.
        uint32_t nameStart = i;
        while (nameStart < j && (p[nameStart] == ' ' || p[nameStart] == '\t')) {
            ++nameStart;
        }
        const bool isCharset =
            j - nameStart == 7 &&
            cstrNICmp(reinterpret_cast<const char*>(p + nameStart), "charset", 7) == 0;
        // The value runs to the next ';' outside double quotes.
        uint32_t k = j + 1;
        // Tracking quotes keeps the ';' in name="a;b" inside the value.
        bool inQuotes = false;
        while (k < n && p[k] != 0 && (inQuotes || p[k] != ';')) {
            if (p[k] == '"') {
                inQuotes = !inQuotes;
            }
            ++k;
        }
        uint32_t vs = j + 1;
        uint32_t ve = k;
        while (vs < ve && isTrimByte(p[vs])) {
            ++vs;
        }
        while (ve > vs && isTrimByte(p[ve - 1])) {
            --ve;
        }
        // Existing quotes are stripped before encoding and remembered, so that they are neither
        // encoded nor doubled when new ones are added.
        bool quoted = false;
        if (vs < ve && p[vs] == '"') {
            ++vs;
            quoted = true;
        }
        if (ve > vs && p[ve - 1] == '"') {
            --ve;
            quoted = true;
        }
        // An empty value keeps its form: name="" stays quoted and name= stays bare.
        if (vs == ve) {
            if (quoted && !out.append("\"\"")) {
                return false;
            }
        } else {
            // Rendered apart because the need for quotes depends on the encoded form: an encoded
            // word contains '=', so it gets quotes where a plain value such as abc does not. Fold
            // columns inside the value therefore count from 0.
            StringBuffer rendered;
            if (!emitMfText(rendered, useQ, p + vs, ve - vs, codePage, control, log)) {
                return false;
            }
            bool ok;
            // A charset loses its quotes, so charset="utf-8" becomes charset=utf-8. Other values
            // are quoted if they hold one of these characters, except that HTTP mode adds no
            // quotes to a value that came without them.
            if ((control.m_httpMode && !quoted) || isCharset ||
                !rendered.containsAnyChar("\t '()-./;=")) {
                ok = out.appendSb(rendered) || rendered.getSize() == 0;
            } else {
                ok = out.appendChar('"') && out.appendSb(rendered) && out.appendChar('"');
            }
            if (!ok) {
                return false;
            }
        }
        // A following ';' is written; of the blanks after it, one is kept to
        // start the next text.
        if (k < n && p[k] == ';') {
            if (!out.appendChar(';')) {
                return false;
            }
            ++k;
            uint32_t blanksFrom = k;
            while (k < n && (p[k] == ' ' || p[k] == '\t')) {
                ++k;
            }
            // With three blanks before the next name, k passes all three and steps back one.
            // Blanks that end the value are dropped.
            if (k > blanksFrom && k < n) {
                --k;
            }
        }
        i = k;
    }
    return true;
}

// Expects out to hold only the current line so far, since its whole length is the starting column.
// After a 9-column name, a value of 69 bytes makes exactly 78 and is copied whole; one of 70 is
// scanned for folds.
bool MimeField::appendFolded(StringBuffer& out, const uint8_t* bytes, uint32_t n) {
    if (!isValidField()) {
        return false;
    }
    if (bytes == nullptr || n == 0) {
        return true;
    }
    uint32_t column = out.getSize();
    if (!m_allowFolding || column + n <= kMaxLineColumns) {
        return out.appendN(bytes, n);
    }
    bool inQuotes = false;
    // Bytes from runStart up to i are not written yet; they are copied in one run at each fold and
    // once more at the end.
    uint32_t runStart = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = bytes[i];
        if (c == '"') {
            inQuotes = !inQuotes;
        }
        // The last byte is never a fold point, so no continuation line is left holding just a
        // blank.
        const bool mayFold = !inQuotes && column > kMinFoldColumn && i + 1 < n;
        if (mayFold && c == ' ' && column >= kFoldColumn && bytes[i + 1] != '>') {
            // The blank becomes CR LF blank.
            if (!appendBytes(out, bytes + runStart, i - runStart) || !out.append("\r\n ")) {
                return false;
            }
            runStart = i + 1;
            column = 0;
            continue;
        }
        // Attribute and address values break after a separator as soon as the column passes 32,
        // well before the limit for blanks, which tends to put parameters and addresses on lines
        // of their own. Both following bytes are read, hence the bound on i + 2.
        if (mayFold && m_kind != kKindText && (c == ';' || c == ',') && i + 2 < n &&
            bytes[i + 1] == ' ' && bytes[i + 2] != '>') {
            // "; " becomes ";" CR LF blank.
            if (!appendBytes(out, bytes + runStart, i + 1 - runStart) || !out.append("\r\n ")) {
                return false;
            }
            // Steps over the original blank, since the one written after CR LF replaces it.
            ++i;
            runStart = i + 1;
            column = 0;
            continue;
        }
        // A line feed already in the value starts a new line, so counting restarts there.
        column = c == '\n' ? 0 : column + 1;
    }
    return appendBytes(out, bytes + runStart, n - runStart);
}

}  // namespace zavora
