/*
 * Converts X.501 names in two directions that share no state. DER is turned into an XML tree by
 * loadDer, and toDnString then walks that tree and appends text. In the other direction, text is
 * cut at commas, each part is split into attribute and value, and ASN.1 nodes are built from them
 * for dnTextToDer to encode. Each new node carries one reference that passes to its parent through
 * adopt, so a failure path releases only the nodes not yet handed on.
 */
#include "pki/x509/DistinguishedName.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// The first RDN and at most this many after it are rendered.
constexpr int32_t kMaxFollowingRdns = 100;

constexpr uint32_t kTagUtf8 = 12;
constexpr uint32_t kTagPrintable = 19;
constexpr uint32_t kTagIa5 = 22;

struct DnAttribute {
    const char* name;
    const char* oid;
};

constexpr DnAttribute kDnAttributes[] = {
    {"CN", "2.5.4.3"},
    {"L", "2.5.4.7"},
    {"ST", "2.5.4.8"},
    {"S", "2.5.4.8"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"C", "2.5.4.6"},
    {"STREET", "2.5.4.9"},
    {"SN", "2.5.4.4"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"E", "1.2.840.113549.1.9.1"},
    {"DC", "0.9.2342.19200300.100.1.25"},
};

// The result points into the static table, so nobody frees it; null means the name is not listed.
const char* attributeOid(const StringBuffer& name) {
    for (const DnAttribute& a : kDnAttributes) {
        if (name.equals(a.name)) {
            return a.oid;
        }
    }
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Name before the first '=' (trimmed) and the value after it: leading white
// space and one opening quote skipped, then trimmed, one closing quote
// removed.
void splitPart(const StringBuffer& part, StringBuffer& name, StringBuffer& value) {
    const char* s = part.getString();
    const char* eq = strchr(s, '=');
    // Without '=' the whole part is the name and the value stays empty, so a bare "CN" still
    // yields a CN attribute with an empty string.
    if (eq == nullptr) {
        (void)name.append(s);
        (void)name.trim();
        return;
    }
    (void)name.appendN(s, static_cast<uint32_t>(eq - s));
    (void)name.trim();
    const char* v = eq + 1;
    // The terminating null is not blank, so this stops at the end of an empty value.
    while (isBlank(*v)) {
        ++v;
    }
    if (*v == '"') {
        ++v;
    }
    (void)value.append(v);
    (void)value.trim();
    // Trimming comes first because a trailing blank would hide the closing quote: for CN= "Doe,
    // Jane" followed by a space, the value is Doe, Jane" after the trim and Doe, Jane after this
    // step.
    if (value.lastChar() == '"') {
        value.shorten(1);
    }
}

uint32_t stringTagFor(const StringBuffer& name, const StringBuffer& value) {
    if (!value.is7bit(0)) {
        return kTagUtf8;
    }
    if (name.equals("DC") || value.containsChar('@') || value.containsChar('&')) {
        return kTagIa5;
    }
    if (name.equals("C")) {
        return kTagPrintable;
    }
    return kTagUtf8;
}

void release(Asn1* node) {
    if (node != nullptr) {
        node->decRefCount();
    }
}

// Hands the child (with its reference) to the parent; a child that cannot go
// there is released. False when there is no child or it was released.
bool adopt(Asn1* parent, Asn1* child) {
    if (child == nullptr) {
        return false;
    }
    // A null parent counts as a failed append, so callers may pass a node whose creation failed
    // and the child is still released.
    if (parent != nullptr && parent->appendPart(child)) {
        return true;
    }
    child->decRefCount();
    return false;
}

// SET { SEQUENCE { oid, string } } appended to the Name; false when memory
// runs out.
bool appendRdn(Asn1& nameSeq, const char* oid, uint32_t tag, const StringBuffer& value) {
    Asn1* set = Asn1::newSet();
    Asn1* atv = Asn1::newSequence();
    bool ok = set != nullptr && atv != nullptr;
    // Both adopt calls run even when an earlier step failed; a null atv makes them release the new
    // child, so nothing leaks.
    ok = adopt(atv, Asn1::newOid(oid)) && ok;
    ok = adopt(atv, Asn1::newString(tag, value.getString())) && ok;
    if (!ok) {
        release(atv);
        release(set);
        return false;
    }
    // On failure adopt has already released atv, which leaves only the set to release here.
    if (!adopt(set, atv)) {
        release(set);
        return false;
    }
    // The set is either owned by the Name or already released; the Name itself stays with the
    // caller in both cases.
    return adopt(&nameSeq, set);
}

}  // namespace

DistinguishedName::DistinguishedName() : m_xml(ClsXml::createNew()) {}

DistinguishedName::~DistinguishedName() {
    if (m_xml != nullptr) {
        m_xml->decRefCountChecked();
        m_xml = nullptr;
    }
}

bool DistinguishedName::loadDer(const DataBuffer& der, LogBase& log) {
    if (m_xml == nullptr) {
        return false;
    }
    StringBuffer xml;
    if (!der_to_xml(der, false, true, xml, log)) {
        (void)m_xml->Clear();
        return false;
    }
    (void)m_xml->loadXmlSb(xml, true, log);
    return true;
}

void DistinguishedName::toDnString(XString& out, LogBase& log) {
    if (m_xml == nullptr) {
        return;
    }
    LogContextExitor ctx(log, "toDnString");
    // The current node is state kept in the tree, so the walk first returns to the root, whose
    // children are the RDNs.
    m_xml->GetRoot2();
    if (m_xml->getNumChildren() == 0) {
        log.logError("Nothing in DistinguishedName");
        return;
    }
    (void)m_xml->FirstChild2();
    int32_t rendered = 0;
    // The count is tested before moving on: after the 100th RDN it is 100 and the walk goes on,
    // after the 101st it stops.
    do {
        (void)x509RdnToText(*m_xml, true, out, log);
        ++rendered;
    } while (rendered <= kMaxFollowingRdns && m_xml->NextSibling2());
    m_xml->GetRoot2();
}

Asn1* dnTextToAsn1(const char* text, LogBase& log) {
    Asn1* nameSeq = Asn1::newSequence();
    if (nameSeq == nullptr) {
        return nullptr;
    }
    // Null text is treated as empty text and gives an empty Name rather than a failure.
    StringBuffer all(text == nullptr ? "" : text);
    ExtPtrArraySb parts;
    if (!all.splitOnChar(parts, ',', true, true)) {
        parts.removeAllSbs();
        nameSeq->decRefCount();
        return nullptr;
    }
    bool ok = true;
    // The first failed append ends the loop, and the partly built Name is then released as a
    // whole.
    for (int32_t i = 0; ok && i < parts.getSize(); ++i) {
        const StringBuffer* part = parts.sbAt(i);
        if (part == nullptr) {
            continue;
        }
        StringBuffer name;
        StringBuffer value;
        splitPart(*part, name, value);
        const char* oid = attributeOid(name);
        if (oid == nullptr) {
            log.logError("Unrecognized distinguished name attribute.");
            log.logDataSb("dnAttr", name);
            log.logDataSb("dnValue", value);
            // Skipping leaves ok true, so text holding only unknown attributes still returns a
            // Name, with no RDNs in it.
            continue;
        }
        ok = appendRdn(*nameSeq, oid, stringTagFor(name, value), value);
    }
    parts.removeAllSbs();
    if (!ok) {
        nameSeq->decRefCount();
        return nullptr;
    }
    return nameSeq;
}

bool dnTextToDer(const char* text, DataBuffer& out, LogBase& log) {
    // Clearing before the build means a failed build leaves the output empty rather than holding
    // earlier bytes.
    out.clear();
    Asn1* name = dnTextToAsn1(text, log);
    if (name == nullptr) {
        return false;
    }
    (void)name->encodeToDer(out, false, log);
    name->decRefCount();
    return true;
}

}  // namespace zavora
