/*
 * Keeps a key's attributes as XML text and converts them from and to the "Key Attributes" lines of
 * a PEM file and into ASN.1. The stored XML is the one shared state: the text parser builds it,
 * and the two output methods parse it again on each call. An empty string stands for no
 * attributes, and both outputs then succeed without adding anything. Key usage is the only
 * attribute the text form knows. Two free functions at the end read big numbers from JWK members
 * and XML children for the key loaders.
 */
#include "crypto/pk/zvKeyBase.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/bignum/mp_int.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"

namespace zavora {

namespace {

// Two names of one attribute: PEM lines carry the text, the stored XML carries the OID, and the
// methods below translate between them.
constexpr const char* kKeyUsageName = "X509v3 Key Usage";
constexpr const char* kKeyUsageOid = "2.5.29.15";

// The offset of the first occurrence of `needle` in the lower-cased text, or -1.
long findLower(const StringBuffer& lowered, const char* needle) {
    // The search is case-sensitive, so the needle must be lower case too. Callers apply the offset
    // to the original text, which relies on lower-casing leaving each byte in its place.
    const char* hit = std::strstr(lowered.getString(), needle);
    return hit == nullptr ? -1 : static_cast<long>(hit - lowered.getString());
}

// A new ClsXml holding the stored attributes; null when they do not load.
ClsXml* loadAttributesXml(const StringBuffer& text, LogBase& log) {
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return nullptr;
    }
    if (!xml->loadXmlText(text, true, log)) {
        xml->decRefCountChecked();
        return nullptr;
    }
    return xml;
}

}  // namespace

_zvKeyBase::_zvKeyBase() {
    m_keyAttributes.setSecure(true);
}

_zvKeyBase::~_zvKeyBase() = default;

void _zvKeyBase::clearKeyAttributes() {
    m_keyAttributes.secureClear();
}

bool _zvKeyBase::copyKeyAttributes(const _zvKeyBase& other) {
    // Without this test the clearing below would empty the source as well.
    if (&other == this) {
        return true;
    }
    m_keyAttributes.secureClear();
    // After a failed append the caller has to clear up, as the copying of an RSA key does.
    return m_keyAttributes.appendSb(other.m_keyAttributes);
}

bool _zvKeyBase::setKeyAttributes(const char* text, LogBase& log) {
    // Null text, and a heading with nothing after it, count as success and leave the stored
    // attributes as they are.
    if (text == nullptr) {
        return true;
    }
    LogContextExitor ctx(log, "setKeyAttributes");
    const char* eol = text;
    while (*eol != '\0' && *eol != '\r' && *eol != '\n') {
        ++eol;
    }
    StringBuffer first;
    if (!first.appendN(text, static_cast<uint32_t>(eol - text))) {
        return false;
    }
    first.trim();
    first.toLowerCase();
    // The heading is compared trimmed and lower-cased, so "Key Attributes" matches whatever its
    // case or surrounding blanks.
    if (!first.equals("key attributes")) {
        return false;
    }
    const char* rest = eol;
    while (*rest == '\r' || *rest == '\n') {
        ++rest;
    }
    if (*rest == '\0') {
        return true;
    }

    // Where the attribute lines end: a subject or issuer line, else the PEM
    // block's first dashes.
    StringBuffer lowered;
    if (!lowered.append(rest)) {
        return false;
    }
    lowered.toLowerCase();
    const long dashes = findLower(lowered, "---");
    // Dashes are required even when a subject or issuer line ends the attributes: text without
    // them is refused.
    if (dashes < 0) {
        return false;
    }
    long end = findLower(lowered, "subject=/");
    const long issuer = findLower(lowered, "issuer=/");
    // The earlier of the two lines wins: with the issuer at offset 40 and the subject at 90, the
    // region ends at 40.
    if (issuer >= 0 && (end < 0 || issuer < end)) {
        end = issuer;
    }
    if (end < 0) {
        end = dashes;
    }
    StringBuffer region;
    // Cut from the original text and not from the lowered copy, because the attribute name is
    // later compared with its case.
    if (!region.appendN(rest, static_cast<uint32_t>(end))) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("keyAttributeLines", region);
    }

    StringBuffer xml;
    bool anyLine = false;
    const char* p = region.getString();
    while (*p != '\0') {
        const char* lineEnd = p;
        while (*lineEnd != '\0' && *lineEnd != '\r' && *lineEnd != '\n') {
            ++lineEnd;
        }
        StringBuffer line;
        if (!line.appendN(p, static_cast<uint32_t>(lineEnd - p))) {
            return false;
        }
        p = lineEnd;
        while (*p == '\r' || *p == '\n') {
            ++p;
        }
        line.trim();
        if (line.getSize() == 0) {
            continue;
        }
        // Set before the line is understood: if every line is then skipped, the stored attributes
        // are still replaced, by an empty contextSpecific element.
        anyLine = true;
        if (log.m_verboseLogging) {
            log.logDataSb("keyAttrLine", line);
        }
        StringBuffer name;
        StringBuffer value;
        if (!line.splitAtChar(':', name, value)) {
            continue;
        }
        name.trim();
        value.trim();
        if (!name.equals(kKeyUsageName)) {
            log.logError("Unrecognized PEM key attribute");
            log.logDataSb("keyAttrName", name);
            continue;
        }
        // Only a value of one or two characters can be the usage byte. "X509v3 Key Usage: 10"
        // gives the bits element the content 10, while a worded usage is passed over without
        // failing the call.
        if (value.getSize() > 2) {
            continue;
        }
        value.removeChar(' ');
        value.removeChar('\t');
        // The value becomes element content: only the hexadecimal byte of
        // the usage is taken, so that no text can change the XML.
        bool hex = value.getSize() > 0;
        for (uint32_t i = 0; i < value.getSize(); ++i) {
            hex = hex && asciiIsHexDigit(value.getString()[i]);
        }
        if (!hex) {
            continue;
        }
        if (!xml.append("<sequence><oid>") || !xml.append(kKeyUsageOid) ||
            !xml.append("</oid><set><bits n=\"8\">") || !xml.appendSb(value) ||
            !xml.append("</bits></set></sequence>")) {
            return false;
        }
    }
    if (!anyLine) {
        return true;
    }
    // The old attributes are replaced only after all lines were read, so a failure inside the loop
    // leaves them intact.
    m_keyAttributes.secureClear();
    if (!m_keyAttributes.append("<contextSpecific tag=\"0\" constructed=\"1\">") ||
        !m_keyAttributes.appendSb(xml) || !m_keyAttributes.append("</contextSpecific>")) {
        m_keyAttributes.secureClear();
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("keyAttributesXml", m_keyAttributes);
    }
    return true;
}

bool _zvKeyBase::toKeyAttributesText(StringBuffer& out, LogBase& log) {
    if (m_keyAttributes.getSize() == 0) {
        return true;
    }
    ClsXml* xml = loadAttributesXml(m_keyAttributes, log);
    if (xml == nullptr) {
        return false;
    }
    bool ok = true;
    const int32_t n = xml->getNumChildren();
    if (n > 0) {
        // The heading depends only on there being children, so attributes without a key usage
        // produce the heading alone.
        ok = out.append("Key Attributes\r\n");
    }
    // One child per attribute; the walk stops at the first without an OID.
    for (int32_t i = 0; ok && i < n; ++i) {
        // This moves the XML object itself to the child; it has to return to the parent in each
        // round, because the next index counts from there.
        if (!xml->moveToChildIndex(i)) {
            break;
        }
        StringBuffer oid;
        const bool hasOid = xml->getChildContentSb("oid", oid, false);
        if (hasOid && oid.equals(kKeyUsageOid)) {
            StringBuffer bits;
            if (xml->getChildContentSb("set|bits", bits, false)) {
                // The indentation is trimmed when such a line is read back, so the text can be
                // loaded again by setKeyAttributes.
                ok = out.append("    ") && out.append(kKeyUsageName) && out.append(": ") &&
                     out.appendSb(bits) && out.append("\r\n");
            }
        }
        (void)xml->moveToParent();
        if (!hasOid) {
            break;
        }
    }
    xml->decRefCountChecked();
    return ok;
}

bool _zvKeyBase::appendKeyAttributesAsn(Asn1& node, LogBase& log) {
    if (m_keyAttributes.getSize() == 0) {
        return true;
    }
    ClsXml* xml = loadAttributesXml(m_keyAttributes, log);
    if (xml == nullptr) {
        return false;
    }
    Asn1* attrs = Asn1::xmlToAsn(*xml, log);
    // The XML is no longer needed once converted; releasing it before the null test covers both
    // outcomes.
    xml->decRefCountChecked();
    if (attrs == nullptr) {
        return false;
    }
    // On success the node takes over the reference; on failure it is still held here and must be
    // released.
    if (!node.appendPart(attrs)) {
        attrs->decRefCount();
        return false;
    }
    return true;
}

bool loadJwkMpInt(ClsJsonObject& json, const char* member, mp_int& out) {
    // Nothing is logged for a missing member, since the caller decides whether it matters.
    // Missing, empty and undecodable values all return false.
    LogNull quiet;
    StringBuffer text;
    text.setSecure(true);
    if (!json.getStringAtPath(member, text, quiet) || text.getSize() == 0) {
        return false;
    }
    return out.loadBase64Url(text.getString());
}

bool xmlChildToMpInt(ClsXml& xml, const char* tag, mp_int& out, LogBase& log) {
    StringBuffer text;
    text.setSecure(true);
    // The content is taken out of the document, so secret numbers do not stay there, and the
    // receiving text is marked secure beforehand.
    if (!xml.takeChildContent(tag, text)) {
        log.logError("Transfer child content failed.");
        log.logData("tag", tag);
        return false;
    }
    // Base64 in XML may stand on lines of its own, so surrounding white space is removed before
    // decoding.
    text.trim();
    return out.loadBase64(text.getString());
}

}  // namespace zavora
