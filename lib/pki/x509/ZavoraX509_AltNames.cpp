// The entries of a certificate's subject alternative names.

#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kOidSubjectAltName = "2.5.29.17";

}  // namespace

// Appends to out the raw bytes of each primitive name whose context tag number equals tag, for
// instance 2 for dNSName; out is not cleared first. The tag is compared as decimal text, since the
// extension is walked as XML. True with nothing appended means that no entry matched and decoded.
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
        StringBuffer b64;
        DataBuffer bytes;
        (void)gn->getContentSb(b64);
        if (!ContentCoding::decodeBase64(b64.getString(), b64.getSize(), bytes)) {
            continue;
        }
        // Until appendSb succeeds the entry belongs to this method, so a failed append deletes it
        // here; deleting null is harmless. Entries appended earlier stay in out although the
        // result is false.
        StringBuffer* entry = StringBuffer::createNewSbN(bytes.getData(), bytes.getSize());
        if (entry == nullptr || !out.appendSb(entry)) {
            delete entry;
            return false;
        }
    }
    return true;
}

}  // namespace zavora
