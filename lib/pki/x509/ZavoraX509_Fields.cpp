// Serial number, validity and extensions of a certificate.

#include "core/base/CritSecExitor.h"
#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kOidSubjectKeyId = "2.5.29.14";
constexpr const char* kOidAuthorityKeyId = "2.5.29.35";
constexpr const char* kOidSubjectAltName = "2.5.29.17";
constexpr const char* kOidEmailAddress = "1.2.840.113549.1.9.1";

// The decoded base64 content of the handle's node.
bool decodedContent(ClsXml& xml, DataBuffer& out) {
    StringBuffer b64;
    (void)xml.getContentSb(b64);
    return ContentCoding::decodeBase64(b64.getString(), b64.getSize(), out);
}

// The "SubjectAltName" listing of the GeneralNames that carry an otherName
// type-id.
bool otherNameListing(ClsXml& names, XString& out, LogBase& log) {
    ClsXml* doc = ClsXml::createNew();
    _clsOwner docOwner;
    docOwner.m_obj = doc;
    if (doc == nullptr || !doc->setTag("SubjectAltName")) {
        return false;
    }
    const int32_t n = names.getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* gn = names.GetChild(i);
        _clsOwner gnOwner;
        gnOwner.m_obj = gn;
        if (gn == nullptr || !gn->hasChildWithTag("oid")) {
            continue;
        }
        StringBuffer typeId;
        (void)gn->getChildContentSb("oid", typeId, false);
        ClsXml* name = doc->newChildAsCls("name", nullptr);
        _clsOwner nameOwner;
        nameOwner.m_obj = name;
        if (name == nullptr) {
            return false;
        }
        (void)name->newChild("type", "oid");
        (void)name->newChild("oid", typeId.getString());
        ClsXml* inner = gn->findChildWithTag("contextSpecific");
        _clsOwner innerOwner;
        innerOwner.m_obj = inner;
        if (inner != nullptr && inner->hasChildWithTag("octets")) {
            StringBuffer b64;
            DataBuffer bytes;
            (void)inner->getChildContentSb("octets", b64, false);
            (void)ContentCoding::decodeBase64(b64.getString(), b64.getSize(), bytes);
            StringBuffer text;
            (void)text.appendN(bytes.getData(), bytes.getSize());
            (void)name->setContent(text.getString());
        }
    }
    (void)log;
    return doc->GetXml(out);
}

}  // namespace

bool ZavoraX509::getSerialNumber(XString& out) {
    CritSecExitor lock(this);
    XString hex;
    const bool ok = pathText("sequence|int|*", hex);
    toRoot();
    return ok && out.appendX(hex);
}

bool ZavoraX509::getValidityTime(bool notBefore, ZavoraSysTime& out, LogBase& log) {
    CritSecExitor lock(this);
    if (m_xml == nullptr) {
        return false;
    }
    // A second handle, so that the shared current node does not move.
    m_xml->GetRoot2();
    ClsXml* validity = m_xml->findChildWithTag("sequence|sequence[2]");
    _clsOwner validityOwner;
    validityOwner.m_obj = validity;
    ClsXml* bound = validity != nullptr ? validity->GetChild(notBefore ? 0 : 1) : nullptr;
    _clsOwner boundOwner;
    boundOwner.m_obj = bound;
    if (bound == nullptr) {
        log.logError("Failed to get X509 certificate Valid-From date/timme");
        return false;
    }
    StringBuffer text;
    (void)bound->getContentSb(text);
    if (bound->tagEquals("utctime")) {
        if (log.m_verboseLogging) {
            log.logDataSb("utctime", text);
        }
        parseAsnTimeDigits(out, text.getString(), false);
        return true;
    }
    if (bound->tagEquals("universal")) {
        if (log.m_verboseLogging) {
            log.logDataSb("universal", text);
        }
        DataBuffer digits;
        (void)ContentCoding::decodeBase64(text.getString(), text.getSize(), digits);
        (void)digits.appendByte(0);
        parseAsnTimeDigits(out, reinterpret_cast<const char*>(digits.getData()), true);
        return true;
    }
    log.logError("Unexpected date/time content.");
    StringBuffer xml;
    (void)validity->getXmlSb(false, xml);
    log.logDataSb("dateTimeXml", xml);
    return false;
}

bool ZavoraX509::isExpired(LogBase& log) {
    ZavoraSysTime now;
    now.getCurrentGmt();
    return validityAt(now.toUnixTime64(), log) != 0;
}

int32_t ZavoraX509::validityAt(int64_t unixSeconds, LogBase& log) {
    ZavoraSysTime notBefore;
    ZavoraSysTime notAfter;
    const bool haveBefore = getValidityTime(true, notBefore, log);
    const bool haveAfter = getValidityTime(false, notAfter, log);
    // A bound that cannot be read is the earliest time: an unreadable
    // notAfter has passed, an unreadable notBefore has not yet come.
    if (!haveAfter || unixSeconds > notAfter.toUnixTime64()) {
        return 1;
    }
    return haveBefore && unixSeconds < notBefore.toUnixTime64() ? -1 : 0;
}

bool ZavoraX509::moveToExtensions() {
    return pathMove("sequence|/A/contextSpecific,tag,3|sequence|$") ||
           pathMove("sequence|/A/contextSpecific,tag,0|sequence|$");
}

bool ZavoraX509::getExtensionValue(const char* oid, StringBuffer& out, LogBase& log) {
    out.clear();
    CritSecExitor lock(this);
    if (m_xml == nullptr) {
        return false;
    }
    XString b64;
    bool ok = moveToExtensions();
    if (ok) {
        StringBuffer path("/C/oid,");
        (void)path.append2(oid, "|..|octets|*");
        ok = pathText(path.getString(), b64);
    }
    toRoot();
    if (!ok) {
        return false;
    }
    DataBuffer value;
    const StringBuffer* text = b64.getUtf8Sb();
    (void)ContentCoding::decodeBase64(text->getString(), text->getSize(), value);
    return value.getSize() > 0 && der_to_xml(value, false, false, out, log);
}

bool ZavoraX509::getSubjectKeyIdentifier(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "getSubjectKeyIdentifier");
    out.clear();
    StringBuffer xml;
    if (!getExtensionValue(kOidSubjectKeyId, xml, log)) {
        return false;
    }
    (void)xml.replaceFirst("<octets>", "", false);
    (void)xml.replaceFirst("</octets>", "", false);
    (void)xml.trim();
    (void)out.appendSb(xml);
    return out.getSize() > 0;
}

bool ZavoraX509::getAuthorityKeyIdentifier(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "getAuthorityKeyIdentifier");
    out.clear();
    StringBuffer xml;
    if (!getExtensionValue(kOidAuthorityKeyId, xml, log)) {
        return false;
    }
    // The keyIdentifier is the [0] primitive member of the SEQUENCE; the
    // authority issuer and serial ([1], [2]) may follow it.
    StringBuffer keyId;
    (void)xml.getBetween("<contextSpecific tag=\"0\" constructed=\"0\">", "</contextSpecific>",
                         keyId);
    (void)keyId.trim();
    if (keyId.getSize() == 0) {
        log.logDataSb("authKeyIdXml", xml);
        return false;
    }
    return out.appendSb(keyId);
}

bool ZavoraX509::getRfc822Name(XString& out, LogBase& log) {
    LogContextExitor ctx(log, "getRfc822Name");
    out.clear();
    StringBuffer xml;
    if (!getExtensionValue(kOidSubjectAltName, xml, log)) {
        return false;
    }
    ClsXml* names = ClsXml::createNew();
    _clsOwner namesOwner;
    namesOwner.m_obj = names;
    if (names == nullptr || !names->loadXmlSb(xml, true, log)) {
        return false;
    }
    ClsXml* first = names->GetChild(0);
    _clsOwner firstOwner;
    firstOwner.m_obj = first;
    ClsXml* second = names->GetChild(1);
    _clsOwner secondOwner;
    secondOwner.m_obj = second;
    auto hasTag = [](ClsXml* gn, const char* tag) {
        return gn != nullptr && gn->tagEquals("contextSpecific") && gn->hasAttrWithValue("tag", tag);
    };
    if (hasTag(first, "0")) {
        return otherNameListing(*names, out, log);
    }
    ClsXml* email = hasTag(first, "1") ? first : (hasTag(second, "1") ? second : nullptr);
    if (email != nullptr) {
        DataBuffer bytes;
        (void)decodedContent(*email, bytes);
        return out.appendAnsiN(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
    }
    const int32_t n = names->getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* gn = names->GetChild(i);
        _clsOwner gnOwner;
        gnOwner.m_obj = gn;
        if (!hasTag(gn, "2")) {
            continue;
        }
        DataBuffer bytes;
        (void)decodedContent(*gn, bytes);
        if (bytes.getSize() == 0) {
            continue;
        }
        if (!out.isEmpty()) {
            (void)out.appendUtf8(",");
        }
        (void)out.appendAnsiN(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
    }
    if (out.isEmpty()) {
        log.logError("Unexpected SubjectAltName");
        log.logDataSb("SubjectAltNameXml", xml);
        return false;
    }
    return true;
}

bool ZavoraX509::getEmailAddress(XString& out, LogBase& log) {
    out.clear();
    if (getSubjectPart(kOidEmailAddress, out, log) && !out.isEmpty()) {
        return true;
    }
    return getRfc822Name(out, log);
}

bool ZavoraX509::getSubjectAltNames(int32_t tag, ExtPtrArraySb& out, LogBase& log) {
    StringBuffer xml;
    if (!getExtensionValue(kOidSubjectAltName, xml, log)) {
        return false;
    }
    ClsXml* names = ClsXml::createNew();
    _clsOwner namesOwner;
    namesOwner.m_obj = names;
    if (names == nullptr || !names->loadXmlSb(xml, true, log)) {
        return false;
    }
    StringBuffer tagText;
    (void)tagText.appendInt(tag);
    const int32_t n = names->getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* gn = names->GetChild(i);
        _clsOwner gnOwner;
        gnOwner.m_obj = gn;
        // The string and address choices are primitive: no children.
        if (gn == nullptr || !gn->tagEquals("contextSpecific") || gn->getNumChildren() != 0 ||
            !gn->hasAttrWithValue("tag", tagText.getString())) {
            continue;
        }
        DataBuffer bytes;
        if (!decodedContent(*gn, bytes)) {
            continue;
        }
        StringBuffer* entry = StringBuffer::createNewSbN(bytes.getData(), bytes.getSize());
        if (entry == nullptr || !out.appendSb(entry)) {
            delete entry;
            return false;
        }
    }
    return true;
}

}  // namespace zavora
