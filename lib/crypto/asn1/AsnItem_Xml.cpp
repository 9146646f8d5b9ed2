// The XML form of ASN.1: items written as XML, DER to XML and back.

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/asn1/AsnUnits.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

// The length without trailing NUL bytes.
uint32_t withoutTrailingNuls(const uint8_t* p, uint32_t n) {
    // Only the tail is cut: "AB" followed by two NULs gives 2, while a NUL between other
    // characters stays and is left to the escaping. With n = 0 the pointer is not read, so it may
    // be null.
    while (n > 0 && p[n - 1] == 0) {
        --n;
    }
    return n;
}

// <name>text</name>, the text escaped as XML content with NUL bytes as "&#0;"
// (a NUL would end the document's text).
bool appendTextElement(const char* name, const uint8_t* p, uint32_t n, StringBuffer& out) {
    // The && chain stops at the first append that fails, so a false result can leave an unclosed
    // element in out. The other writers here behave the same way.
    return out.append3("<", name, ">") && out.appendXmlEscaped(p, n, true) &&
           out.append3("</", name, ">");
}

// Base64 in lines of 512 characters separated by CR LF, no break at the end.
bool appendOctetsBase64(const uint8_t* p, uint32_t n, StringBuffer& out) {
    StringBuffer b64;
    if (!ContentCoding::encodeBase64(p, n, b64)) {
        return false;
    }
    const char* s = b64.getString();
    const uint32_t len = b64.getSize();
    // The break is written before each slice except the first, which is why none follows the last.
    // 1000 bytes encode to 1336 characters and give lines of 512, 512 and 312.
    for (uint32_t at = 0; at < len; at += 512) {
        if (at > 0 && !out.appendChar2('\r', '\n')) {
            return false;
        }
        if (!out.appendN(s + at, len - at < 512 ? len - at : 512)) {
            return false;
        }
    }
    return true;
}

bool appendHexUpper(const uint8_t* p, uint32_t n, StringBuffer& out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        // High nibble first, so 0x2F becomes "2F" and each byte takes exactly two digits.
        if (!out.appendChar2(kDigits[p[i] >> 4], kDigits[p[i] & 0x0F])) {
            return false;
        }
    }
    return true;
}

// The tagged form: name tag="N" constructed="0|1", then the children or the
// content as base64 in CR LF lines of 80; " />" without children array or
// content.
bool appendTagged(const AsnItem& item, const char* name, StringBuffer& out) {
    // The start tag is left open here because each path below ends it differently, with " />" or
    // with ">".
    if (!out.append2("<", name) || !out.append(" tag=\"") || !out.appendUInt(item.getTag()) ||
        !out.append("\" constructed=\"") || !out.append(item.isConstructed() ? "1\"" : "0\"")) {
        return false;
    }
    if (item.isConstructed()) {
        // A missing array and an empty one differ in the output: null gives the short " />" form,
        // an array of size 0 gives a start tag and an end tag with nothing between.
        ExtPtrArray* children = item.getChildren();
        if (children == nullptr) {
            return out.append(" />");
        }
        if (!out.appendChar('>')) {
            return false;
        }
        for (int32_t i = 0; i < children->getSize(); ++i) {
            const AsnItem* child = item.getSubItem(i);
            // Recursion through toXml lets each child choose its own form, so a tagged item can
            // contain plain elements such as int. Null entries are skipped without an error.
            if (child != nullptr && !child->toXml(out)) {
                return false;
            }
        }
        return out.append3("</", name, ">");
    }
    const uint8_t* bytes = item.getBytes();
    if (bytes == nullptr || item.getCount() == 0) {
        return out.append(" />");
    }
    ContentCoding coder;
    coder.setLineLength(80);
    return out.appendChar('>') && coder.encodeBase64Lines(bytes, item.getCount(), out) &&
           out.append3("</", name, ">");
}

// Used for SEQUENCE and SET, whose element name already tells the tag, so no attributes are
// written. Without members the result is an empty start and end tag pair.
bool appendChildren(const AsnItem& item, const char* name, StringBuffer& out) {
    if (!out.append3("<", name, ">")) {
        return false;
    }
    for (int32_t i = 0; i < item.numSubItems(); ++i) {
        const AsnItem* child = item.getSubItem(i);
        if (child != nullptr && !child->toXml(out)) {
            return false;
        }
    }
    return out.append3("</", name, ">");
}

bool appendArcs(const AsnItem& item, const char* name, StringBuffer& out) {
    return out.append3("<", name, ">") && item.getOidText(out) && out.append3("</", name, ">");
}

}  // namespace

bool AsnItem::toXml(StringBuffer& out) const {
    static constexpr const char* kClassNames[4] = {"universal", "application", "contextSpecific",
                                                   "private"};
    // The class is tested before the tag number, because tag 2 means INTEGER only in the universal
    // class. A context-specific item with tag 2 must keep its class, number and raw content
    // instead.
    if (m_tagClass != 0) {
        // The mask keeps the index inside the four-entry table.
        return appendTagged(*this, kClassNames[m_tagClass & 3], out);
    }
    if (m_constructed) {
        // SEQUENCE and SET show their members; a constructed encoding of any
        // other universal type keeps its parts in the tagged form.
        if (m_tag == 16) {
            return appendChildren(*this, "sequence", out);
        }
        if (m_tag == 17) {
            return appendChildren(*this, "set", out);
        }
        return appendTagged(*this, "universal", out);
    }
    const uint8_t* bytes = getBytes();
    // Only primitive universal items get here, and the cases are universal tag numbers. What
    // m_count counts depends on the case: bytes for most, bits for tag 3, 16-bit units for tag 12.
    switch (m_tag) {
        case 1:
            return out.append(m_boolValue ? "<bool>1</bool>" : "<bool>0</bool>");
        case 2:
            if (bytes == nullptr || m_count == 0) {
                return out.append("<int>00</int>");
            }
            // The bytes are written as held, with no sign handling: content 00 80 (128) shows as
            // "0080" and FF (-1) as "FF".
            return out.append("<int>") && appendHexUpper(bytes, m_count, out) &&
                   out.append("</int>");
        case 3: {
            const uint8_t* bits = getBits();
            if (bits == nullptr || m_count == 0) {
                return out.append("<bits n=\"0\" />");
            }
            // The bit count has to be written because the hex digits are padded to whole bytes and
            // could not tell 3 bits from 8.
            if (!out.append("<bits n=\"") || !out.appendUInt(m_count) || !out.append("\">")) {
                return false;
            }
            for (uint32_t i = 0; i < m_count; i += 8) {
                uint8_t v = 0;
                for (uint32_t j = 0; j < 8 && i + j < m_count; ++j) {
                    // getBits gives one array element per bit, and the first goes to the top of
                    // the byte. Bits 1, 0, 1 give A0 with n="3"; ten one bits give FFC0 with
                    // n="10".
                    v = static_cast<uint8_t>(v | ((bits[i + j] & 1) << (7 - j)));
                }
                if (!appendHexUpper(&v, 1, out)) {
                    return false;
                }
            }
            return out.append("</bits>");
        }
        case 4:
            return out.append("<octets>") && appendOctetsBase64(bytes, m_count, out) &&
                   out.append("</octets>");
        case 5:
            return out.append("<null />");
        case 6:
            return appendArcs(*this, "oid", out);
        case 13:
            return appendArcs(*this, "relativeOid", out);
        case 12: {
            DataBuffer utf8;
            // The length is computed in 64 bits because a unit can need 3 bytes, so a large count
            // could pass 32 bits. The limit is checked before the narrowing cast.
            const uint64_t size = unitsUtf8Length(getUnits(), m_count);
            if (size > 0xFFFFFFF0u || !utf8.ensureCapacity(static_cast<uint32_t>(size))) {
                return false;
            }
            return appendUnitsUtf8(getUnits(), m_count, utf8) &&
                   appendTextElement("utf8", utf8.getData(), utf8.getSize(), out);
        }
        case 19:
            return appendTextElement("printable", bytes, withoutTrailingNuls(bytes, m_count), out);
        case 20: {
            DataBuffer utf8;
            // An empty item skips the conversion and is written as an empty t61 element.
            if (m_count > 0 &&
                !XString::ansiToUtf8Db(reinterpret_cast<const char*>(bytes), m_count, utf8)) {
                return false;
            }
            return appendTextElement("t61", utf8.getData(), utf8.getSize(), out);
        }
        case 22:
            return appendTextElement("ia5", bytes, withoutTrailingNuls(bytes, m_count), out);
        case 23:
            return appendTextElement("utctime", bytes, withoutTrailingNuls(bytes, m_count), out);
        default:
            // Universal types without a case of their own, such as GeneralizedTime (24), keep
            // their number in the tag attribute and their content as base64.
            return appendTagged(*this, "universal", out);
    }
}

bool der_to_xml(const DataBuffer& der, bool strict, bool firstItemOnly, StringBuffer& out,
                LogBase& log) {
    LogContextExitor ctx(log, "der_to_xml");
    // Cleared before the first check, so a failing call cannot leave text from an earlier one.
    out.clear();
    if (der.getSize() == 0) {
        log.logError("Failed to decode DER -- number of bytes in DER is zero.");
        return false;
    }
    // Doubled in 64 bits so that a size of 2^31 or more does not wrap. The reservation only saves
    // regrowth, and its result is ignored.
    const uint64_t reserve = 2ull * der.getSize();
    if (reserve < 0xFFFFFF00u) {
        (void)out.expandBy(static_cast<uint32_t>(reserve));
    }
    AsnDecodeState state;
    uint32_t consumed = 0;
    ExtPtrArray* items = decodeAsnItems(der.getData(), der.getSize(), strict, 1, firstItemOnly,
                                        state, consumed, log);
    if (items == nullptr) {
        return false;
    }
    if (items->getSize() == 0) {
        delete items;
        log.logError("DER contains no ASN.1 nodes.");
        return false;
    }
    bool ok = true;
    if (items->getSize() == 1) {
        ok = static_cast<AsnItem*>(items->elementAt(0))->toXml(out);
        delete items;
    } else {
        // XML allows one root element, so several top-level items are wrapped: integers 5 and 6
        // give one sequence element with two int children. The text then looks the same as that of
        // a real SEQUENCE holding them.
        AsnItem top;
        ok = top.initSequenceWith(items);  // the SEQUENCE now owns the items
        ok = ok && top.toXml(out);
    }
    if (!ok) {
        return false;
    }
    // Tested after writing, so out still holds the decoded part although the call returns false.
    if (state.incomplete) {
        // What was written is only part of the DER's structure.
        log.logError("The DER was not decoded to its end.");
        return false;
    }
    return true;
}

bool xml_to_der(ClsXml& xml, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "xml_to_der");
    out.clear();
    Asn1* tree = Asn1::xmlToAsn(xml, log);
    if (tree == nullptr) {
        log.logError("Failed to convert XML to DER.");
        return false;
    }
    const bool ok = tree->encodeToDer(out, false, log);
    // The tree is released whether or not the encoding worked, so the result is saved first.
    tree->decRefCount();
    return ok;
}

bool logDerAsXml(const DataBuffer& der, LogBase& log) {
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return false;
    }
    StringBuffer text;
    // The text is parsed and written out again by ClsXml before logging. If the conversion or the
    // parsing fails, no der_xml entry is logged.
    if (der_to_xml(der, true, false, text, log) && xml->loadXmlSb(text, false, log)) {
        StringBuffer again;
        if (xml->getXmlSb(false, again)) {
            log.logDataSb("der_xml", again);
        }
    }
    xml->decRefCountChecked();
    // True even when nothing was logged as XML; false means only that the ClsXml object could not
    // be created.
    return true;
}

}  // namespace zavora
