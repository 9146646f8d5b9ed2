// Distinguished names of a certificate: the DN text forms and single
// attribute values.

#include "core/base/CritSecExitor.h"
#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/xml/ClsXml.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr uint32_t kCodePageUtf16Be = 1201;
constexpr uint32_t kCodePageUtf8 = 65001;

struct AttrName {
    const char* oid;
    const char* name;
};

constexpr AttrName kAttrNames[] = {
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.3", "CN"},
    {"2.5.4.11", "OU"},
    {"2.5.4.10", "O"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.6", "C"},
    {"2.5.4.17", "PostalCode"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.12", "Title"},
    {"2.5.4.13", "Description"},
    {"2.5.4.14", "SearchGuide"},
    {"2.5.4.15", "BusinessCategory"},
    {"2.5.4.16", "PostalAddress"},
    {"2.5.4.18", "PostOfficeBox"},
    {"2.5.4.19", "PhysicalDeliveryOfficeName"},
    {"2.5.4.20", "TelephoneNumber"},
    {"2.5.4.23", "FaxNumber"},
    {"2.5.4.42", "G"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

// BMPString content (base64 of UTF-16 big-endian) appended as UTF-8.
bool appendBmpText(const StringBuffer& base64, XString& out, LogBase& log) {
    DataBuffer units;
    DataBuffer utf8;
    EncodingConvert conv;
    if (!ContentCoding::decodeBase64(base64.getString(), base64.getSize(), units) ||
        !conv.EncConvert(kCodePageUtf16Be, kCodePageUtf8, units.getData(), units.getSize(), utf8,
                         log)) {
        return false;
    }
    return out.appendUtf8N(reinterpret_cast<const char*>(utf8.getData()), utf8.getSize());
}

}  // namespace

bool x509RdnToText(ClsXml& rdn, bool withNames, XString& out, LogBase& log) {
    if (!rdn.tagEquals("set")) {
        log.logError("DistinguishedName: Expected set.");
        return false;
    }
    if (rdn.getNumChildren() == 0) {
        log.logError("DistinguishedName is empty.");
        return false;
    }
    ClsXml* atv = rdn.GetChild(0);
    _clsOwner atvOwner;
    atvOwner.m_obj = atv;
    if (atv == nullptr || !atv->tagEquals("sequence")) {
        log.logError("DistinguishedName: Expected sequence.");
        return false;
    }
    ClsXml* oid = atv->GetChild(0);
    _clsOwner oidOwner;
    oidOwner.m_obj = oid;
    if (oid == nullptr || !oid->tagEquals("oid")) {
        log.logError("DistinguishedName: Expected oid.");
        return false;
    }
    ClsXml* value = atv->GetChild(1);
    _clsOwner valueOwner;
    valueOwner.m_obj = value;
    if (value == nullptr) {
        return true;
    }
    StringBuffer oidText;
    (void)oid->getContentSb(oidText);

    XString text;
    StringBuffer content;
    (void)value->getContentSb(content);
    if (value->tagEquals("universal")) {
        (void)appendBmpText(content, text, log);
    } else {
        (void)text.appendSbUtf8(content);
    }

    if (!out.isEmpty()) {
        (void)out.appendUtf8(", ");
    }
    if (withNames) {
        const char* name = nullptr;
        for (const AttrName& a : kAttrNames) {
            if (oidText.equals(a.oid)) {
                name = a.name;
                break;
            }
        }
        if (name != nullptr) {
            (void)out.appendUtf8(name);
        } else {
            (void)out.appendUtf8("OID.");
            (void)out.appendSbUtf8(oidText);
        }
        (void)out.appendUtf8("=");
    }
    if (text.containsUtf8(",")) {
        (void)out.appendUtf8("\"");
        (void)out.appendX(text);
        return out.appendUtf8("\"");
    }
    return out.appendX(text);
}

void dnCommaToSlashForm(XString& dn) {
    static constexpr const char* kNames[] = {"CN", "SN", "SERIALNUMBER", "C",  "L",
                                             "ST", "S",  "STREET",       "O",  "OU",
                                             "T",  "G",  "E",            "UID", "DC"};
    for (const char* name : kNames) {
        StringBuffer from(", ");
        StringBuffer to("/");
        (void)from.append2(name, "=");
        (void)to.append2(name, "=");
        (void)dn.replaceFirstUtf8(from.getString(), to.getString(), false);
    }
}

bool ZavoraX509::moveToName(bool subject) {
    return pathMove(subject ? "sequence|sequence[3]|$" : "sequence|sequence[1]|$");
}

bool ZavoraX509::dn_getDN(bool subject, bool withNames, XString& out, LogBase& log) {
    out.clear();
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "dn_getDN");
    if (!moveToName(subject)) {
        toRoot();
        return false;
    }
    if (m_xml->FirstChild2()) {
        do {
            (void)x509RdnToText(*m_xml, withNames, out, log);
        } while (m_xml->NextSibling2());
    }
    toRoot();
    return true;
}

bool ZavoraX509::getNamePart(bool subject, const char* oid, XString& out, LogBase& log) {
    out.clear();
    CritSecExitor lock(this);
    if (!moveToName(subject)) {
        toRoot();
        log.logError(subject ? "Navigation to the certificate subject failed."
                             : "Cannot get certificate issuer value (1)");
        return false;
    }
    static constexpr const char* kTextForms[] = {"|..|printable|*", "|..|utf8|*", "|..|ia5|*",
                                                 "|..|t61|*"};
    bool found = false;
    XString value;
    for (const char* form : kTextForms) {
        StringBuffer path("/C/oid,");
        (void)path.append2(oid, form);
        if (pathText(path.getString(), value)) {
            found = out.appendX(value);
            break;
        }
    }
    if (!found) {
        StringBuffer path("/C/oid,");
        (void)path.append2(oid, "|..|universal|*");
        if (pathText(path.getString(), value)) {
            XString bmp;
            found = appendBmpText(*value.getUtf8Sb(), bmp, log) && out.appendX(bmp);
            if (subject && log.m_verboseLogging) {
                log.logDataX("bmpStr", bmp);
            }
        }
    }
    toRoot();
    return found;
}

bool ZavoraX509::getIssuerPart(const char* oid, XString& out, LogBase& log) {
    return getNamePart(false, oid, out, log);
}

bool ZavoraX509::getSubjectPart(const char* oid, XString& out, LogBase& log) {
    return getNamePart(true, oid, out, log);
}

#define ZV_X509_NAME_PART(method, subject, oid)           \
    bool ZavoraX509::method(XString& out, LogBase& log) { \
        return getNamePart(subject, oid, out, log);       \
    }
ZV_X509_NAME_PART(getIssuerC, false, "2.5.4.6")
ZV_X509_NAME_PART(getSubjectC, true, "2.5.4.6")
ZV_X509_NAME_PART(getIssuerCN, false, "2.5.4.3")
ZV_X509_NAME_PART(getSubjectCN, true, "2.5.4.3")
ZV_X509_NAME_PART(getIssuerE, false, "1.2.840.113549.1.9.1")
ZV_X509_NAME_PART(getSubjectE, true, "1.2.840.113549.1.9.1")
ZV_X509_NAME_PART(getIssuerL, false, "2.5.4.7")
ZV_X509_NAME_PART(getSubjectL, true, "2.5.4.7")
ZV_X509_NAME_PART(getIssuerO, false, "2.5.4.10")
ZV_X509_NAME_PART(getSubjectO, true, "2.5.4.10")
ZV_X509_NAME_PART(getIssuerOU, false, "2.5.4.11")
ZV_X509_NAME_PART(getSubjectOU, true, "2.5.4.11")
ZV_X509_NAME_PART(getIssuerS, false, "2.5.4.8")
ZV_X509_NAME_PART(getSubjectS, true, "2.5.4.8")
#undef ZV_X509_NAME_PART

bool ZavoraX509::isSelfIssued(LogBase& log) {
    XString subjectDn;
    XString issuerDn;
    (void)dn_getDN(true, false, subjectDn, log);
    (void)dn_getDN(false, false, issuerDn, log);
    return subjectDn.getUtf8Sb()->equalsSb(*issuerDn.getUtf8Sb());
}

}  // namespace zavora
