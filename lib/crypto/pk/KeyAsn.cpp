#include "crypto/pk/KeyAsn.h"

#include "core/buffer/DataBuffer.h"
#include "crypto/bignum/mp_int.h"

namespace zavora {

bool appendAsnNode(Asn1& parent, Asn1* child) {
    if (child == nullptr) {
        return false;
    }
    if (!parent.appendPart(child)) {
        child->decRefCount();
        return false;
    }
    return true;
}

Asn1* asnConstructed(Asn1* parent, std::initializer_list<Asn1*> children) {
    bool ok = parent != nullptr;
    for (Asn1* child : children) {
        if (ok && child != nullptr && parent->appendPart(child)) {
            continue;
        }
        ok = false;
        if (child != nullptr) {
            child->decRefCount();
        }
    }
    if (!ok && parent != nullptr) {
        parent->decRefCount();
        return nullptr;
    }
    return parent;
}

Asn1* newAsnNumber(const mp_int& v) {
    return v.isZero() ? Asn1::newInteger(0) : Asn1::newIntegerMp(v);
}

void resetSecureDer(DataBuffer& out) {
    out.secureClear();
    out.m_secure = true;
}

bool encodeDerSecure(Asn1& node, DataBuffer& out, LogBase& log) {
    resetSecureDer(out);
    if (!node.encodeToDer(out, false, log)) {
        out.secureClear();
        return false;
    }
    return true;
}

Asn1* decodeDerBytes(const uint8_t* bytes, uint32_t n, LogBase& log) {
    uint32_t consumed = 0;
    return DecodeToAsn(bytes, n, consumed, log);
}

}  // namespace zavora
