/*
 * Converts the attributes of one certificate or key between the "Bag Attributes" text of a PEM
 * file and the members that hold them. Reading cuts the block into lines and hands each name and
 * value to setFromText, which fills the key id or the friendly name, or adds an XML snippet to
 * m_attributes. Export walks the same members in the opposite direction, parsing each snippet back
 * into an OID and bytes. The two directions share the OID constants, the attribute names and the
 * "<No Values>" text, so a change on one side needs the same change on the other.
 */
#include "crypto/pk/SafeBagAttributes.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"
#include "doc/xml/ClsXml.h"

namespace zavora {

namespace {

// Export writes this text for an attribute without bytes and isNoValue recognises it when read, so
// both must use the same constant.
constexpr const char* kNoValues = "<No Values>";

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// "<sequence><oid>" OID "</oid>" with the OID escaped.
bool openSnippet(const char* oid, StringBuffer& out) {
    // The sequence element stays open: the caller must still append the set and "</sequence>", or
    // the snippet will not load as XML on export.
    StringBuffer escaped;
    if (!escaped.append(oid) || !escaped.encodeXmlEntities()) {
        return false;
    }
    return out.append("<sequence><oid>") && out.appendSb(escaped) && out.append("</oid>");
}

// Each byte is written as a blank and two digits, so 05 10 becomes " 05 10". The leading blank
// also separates the first byte from the ':' before it, which is why callers write no blank of
// their own. The fixed width keeps the digit pairs aligned once a reader removes the blanks.
bool appendAsHexPairs(const DataBuffer& bytes, StringBuffer& out) {
    for (uint32_t i = 0; i < bytes.getSize(); ++i) {
        if (!out.appendChar(' ') || !out.appendHex(bytes.byteAt(i), false, 2)) {
            return false;
        }
    }
    return true;
}

// Appends a new string holding the snippet to the list; false when memory
// runs out (the snippet is then dropped).
bool appendSnippet(ExtPtrArraySb& list, StringBuffer& snippet, LogBase& log) {
    if (log.m_verboseLogging) {
        log.logDataSb("bagAttrXmlSnippet", snippet);
    }
    StringBuffer* item = StringBuffer::createNewSb();
    if (item == nullptr) {
        return false;
    }
    item->takeSb(snippet);
    if (!list.appendSb(item)) {
        // The list owns the item only after a successful append, so a refused one is freed here.
        StringBuffer::deleteSb(item);
        return false;
    }
    return true;
}

bool isNoValue(const StringBuffer& value) {
    return value.getSize() == 0 || value.equalsIgnoreCase(kNoValues);
}

}  // namespace

// Counts an arc at its first digit, and accepts a dot only directly after a digit. "1.2" gives two
// arcs and ends inside one, so it passes; "12" has one arc, "1." ends outside an arc, and "1..2"
// and ".1" fail at the misplaced dot.
bool isDottedDecimalOid(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    int arcs = 0;
    bool inArc = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (!inArc) {
                ++arcs;
                inArc = true;
            }
        } else if (*p == '.' && inArc) {
            inArc = false;
        } else {
            return false;
        }
    }
    return inArc && arcs >= 2;
}

bool SafeBagAttributes::setBagAttributes(const char* text, LogBase& log) {
    LogContextExitor ctx(log, "setBagAttributes");
    if (text == nullptr) {
        return true;
    }
    const char* p = text;
    while (*p != '\0' && !isLineEnd(*p)) {
        ++p;
    }
    StringBuffer first;
    if (!first.appendN(text, static_cast<uint32_t>(p - text))) {
        return false;
    }
    first.trim();
    first.toLowerCase();
    if (!first.equals("bag attributes")) {
        return false;
    }
    // Skips the whole run of line ends, so CRLF, a bare LF and empty lines after the heading are
    // treated alike.
    while (isLineEnd(*p)) {
        ++p;
    }
    // Nothing after the heading counts as an empty block and succeeds without looking for dashes.
    if (*p == '\0') {
        return true;
    }

    const char* dashes = cstrStr(p, "---");
    if (dashes == nullptr) {
        return false;
    }
    const char* marker = cstrIStr(p, "Key Attributes");
    if (marker == nullptr) {
        marker = cstrStr(p, "subject=/");
    }
    if (marker == nullptr) {
        marker = cstrStr(p, "issuer=/");
    }
    // The marker counts only when it stands before the dashes. One found after them lies beyond
    // this block, for example in the text of a later PEM entry, and using it would pull the PEM
    // body into the attribute lines.
    const char* end = (marker != nullptr && marker < dashes) ? marker : dashes;

    StringBuffer lines;
    if (!lines.appendN(p, static_cast<uint32_t>(end - p))) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("bagAttributeLines", lines);
    }
    ExtPtrArraySb parts;
    parts.m_deleteItems = true;
    if (!lines.splitOnChar(parts, '\n', false, false)) {
        return false;
    }
    for (int32_t i = 0; i < parts.getSize(); ++i) {
        StringBuffer* line = parts.sbAt(i);
        if (line == nullptr) {
            continue;
        }
        // Splitting on '\n' leaves the '\r' of a CRLF file on the line; trimming removes it
        // together with the indentation.
        line->trim();
        StringBuffer name;
        StringBuffer value;
        if (!line->splitAtChar(':', name, value)) {
            continue;
        }
        if (log.m_verboseLogging) {
            log.logDataSb("bagAttrLine", *line);
        }
        (void)setFromText(name, value, log);
    }
    return true;
}

// The key id and the friendly name replace what was there, while each other attribute appends a
// snippet, so reading the same OID twice leaves two entries.
bool SafeBagAttributes::setFromText(const StringBuffer& nameIn, const StringBuffer& value,
                                    LogBase& log) {
    StringBuffer name;
    if (!name.appendSb(nameIn)) {
        return false;
    }
    name.trim();
    if (name.equalsIgnoreCase("localKeyID")) {
        StringBuffer hex;
        if (!hex.appendSb(value)) {
            return false;
        }
        hex.removeChar(' ');
        hex.trim();
        // The old id is dropped before decoding, so bad hex does not leave the earlier id in
        // place.
        m_localKeyId.clear();
        return hex.hexDecodeTo(m_localKeyId);
    }
    if (name.equalsIgnoreCase("friendlyName")) {
        StringBuffer v;
        if (!v.appendSb(value)) {
            return false;
        }
        v.trim();
        m_friendlyName.clear();
        return m_friendlyName.appendSb(v);
    }
    if (name.equalsIgnoreCase("Microsoft CSP Name")) {
        StringBuffer v;
        if (!v.appendSb(value)) {
            return false;
        }
        v.trim();
        StringBuffer snippet;
        if (!openSnippet(kOidCspName, snippet)) {
            return false;
        }
        if (isNoValue(v)) {
            if (!snippet.append("<set /></sequence>")) {
                return false;
            }
        } else {
            // The value is stored as base64 of its UTF-16BE bytes under universal tag 30, the
            // BMPString type. "AB" becomes 00 41 00 42 and then "AEEAQg==".
            XString text;
            DataBuffer utf16;
            StringBuffer b64;
            if (!text.setFromSbUtf8(v) || !text.getUtf16Be(false, utf16) ||
                !utf16.encodeDb("base64", b64) ||
                !snippet.append("<set><universal tag=\"30\" constructed=\"0\">") ||
                !snippet.appendSb(b64) || !snippet.append("</universal></set></sequence>")) {
                return false;
            }
        }
        return appendSnippet(m_attributes, snippet, log);
    }
    if (name.equalsIgnoreCase("Microsoft Local Key set")) {
        return addXmlSnippet(kOidLocalKeySet, value, log);
    }
    // Only a dotted decimal OID names an attribute of its own: any other text
    // would end up in the XML snippet.
    if (isDottedDecimalOid(name.getString())) {
        return addXmlSnippet(name.getString(), value, log);
    }
    log.logError("Unrecognized bag attribute.");
    log.logDataSb("bagAttrName", name);
    return false;
}

bool SafeBagAttributes::addXmlSnippet(const char* oid, const StringBuffer& valueIn,
                                      LogBase& log) {
    StringBuffer value;
    if (!value.appendSb(valueIn)) {
        return false;
    }
    value.trim();
    StringBuffer snippet;
    if (!openSnippet(oid, snippet)) {
        return false;
    }
    // This test must come before the blanks are removed, because "<No Values>" itself contains
    // one.
    if (isNoValue(value)) {
        if (!snippet.append("<set /></sequence>")) {
            return false;
        }
    } else {
        // A value "01 02 03" is reduced to "010203", decoded to three bytes and stored as "AQID".
        value.removeChar(' ');
        DataBuffer bytes;
        StringBuffer b64;
        if (!value.hexDecodeTo(bytes) || !bytes.encodeDb("base64", b64) ||
            !snippet.append("<set><octets>") || !snippet.appendSb(b64) ||
            !snippet.append("</octets></set></sequence>")) {
            return false;
        }
    }
    return appendSnippet(m_attributes, snippet, log);
}

bool SafeBagAttributes::exportPemBagAttributes(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "exportPemBagAttributes");
    if (!hasAny()) {
        return true;
    }
    // The output order is fixed: heading, key id, friendly name, then the list in its own order. A
    // failure part way leaves the lines already written in out.
    if (!out.append("Bag Attributes\r\n")) {
        return false;
    }
    if (m_localKeyId.getSize() > 0) {
        if (!out.append("    localKeyID:") || !appendAsHexPairs(m_localKeyId, out) ||
            !out.append("\r\n")) {
            return false;
        }
    }
    if (m_friendlyName.getSize() > 0) {
        StringBuffer name;
        if (!name.appendSb(m_friendlyName)) {
            return false;
        }
        name.trim();
        if (!out.append("    friendlyName: ") || !out.appendSb(name) || !out.append("\r\n")) {
            return false;
        }
    }
    for (int32_t i = 0; i < m_attributes.getSize(); ++i) {
        StringBuffer* snippet = m_attributes.sbAt(i);
        if (snippet == nullptr) {
            continue;
        }
        ClsXml* xml = ClsXml::createNew();
        if (xml == nullptr) {
            return false;
        }
        bool ok = xml->loadXmlSb(*snippet, true, log);
        if (!ok) {
            xml->decRefCountChecked();
            return false;
        }
        StringBuffer oid;
        DataBuffer bytes;
        // GetChild2 moves the xml object itself to the child, so the tag and content calls after
        // it refer to that child. GetRoot2 has to bring it back before the second child can be
        // reached.
        bool shaped = xml->tagEquals("sequence") && xml->getNumChildren() >= 2;
        if (shaped) {
            shaped = xml->GetChild2(0) && xml->tagEquals("oid") && xml->getContentSb(oid);
            xml->GetRoot2();
        }
        if (shaped) {
            shaped = xml->GetChild2(1) && xml->tagEquals("set");
            // An empty set is still well shaped: bytes then stays empty and the attribute is
            // exported as "<No Values>".
            if (shaped && xml->getNumChildren() > 0 && xml->GetChild2(0)) {
                StringBuffer b64;
                (void)xml->getContentSb(b64);
                (void)bytes.appendEncoded(b64.getString(), "base64");
            }
        }
        // Released before the shape is judged, so the continue statements below cannot leak the
        // object.
        xml->decRefCountChecked();
        if (!shaped) {
            log.logError("Invalid bag attribute XML.");
            log.logDataSb("bagAttrXml", *snippet);
            continue;
        }
        oid.trim();
        if (oid.getSize() == 0) {
            continue;
        }
        bool cspName = oid.equals(kOidCspName);
        // The two known OIDs get the names that setFromText accepts; any other is written as the
        // OID itself, which setFromText accepts in dotted decimal form.
        const char* attrName = cspName                       ? "Microsoft CSP Name"
                               : oid.equals(kOidLocalKeySet) ? "Microsoft Local Key set"
                                                             : oid.getString();
        if (!out.append("    ") || !out.append(attrName) || !out.appendChar(':')) {
            return false;
        }
        if (bytes.getSize() == 0) {
            if (!out.append(" ") || !out.append(kNoValues)) {
                return false;
            }
        } else if (cspName) {
            // Turns the stored UTF-16BE bytes back into readable text, the reverse of the CSP name
            // branch in setFromText.
            XString text;
            if (!text.appendFromDb(bytes, "utf-16be") || !out.appendChar(' ') ||
                !out.append(text.getUtf8())) {
                return false;
            }
        } else if (!appendAsHexPairs(bytes, out)) {
            return false;
        }
        if (!out.append("\r\n")) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
