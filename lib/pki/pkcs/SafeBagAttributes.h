#pragma once
// The PKCS #12 bag attributes of one certificate or private key.

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// The friendly name, the local key id and any further attribute, each of the
// latter as a small snippet of the XML form of ASN.1. Created empty; the
// destructor frees the list, the key id and the name. No lock: the owner
// (a certificate, a key taken out of a PEM container) serialises its use.
class SafeBagAttributes : public ZavoraObject {
public:
    SafeBagAttributes() = default;
    ~SafeBagAttributes() override = default;
    SafeBagAttributes(const SafeBagAttributes&) = delete;
    SafeBagAttributes& operator=(const SafeBagAttributes&) = delete;

    // True when there is a friendly name, a local key id or another attribute.
    bool hasAny() const {
        return m_attributes.getSize() != 0 || m_friendlyName.getSize() != 0 ||
               m_localKeyId.getSize() != 0;
    }

    StringBuffer m_friendlyName;
    DataBuffer m_localKeyId;
    ExtPtrArraySb m_attributes;
};

}  // namespace zavora
