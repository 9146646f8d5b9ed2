/*
 * Keeps the ownership and wiping rules for ASN.1 trees in one place, so that key code neither
 * leaks a node nor leaves key bytes behind when a step fails.
 */
#include "crypto/pk/KeyAsn.h"

#include "core/buffer/DataBuffer.h"
#include "crypto/bignum/mp_int.h"
#include "pki/asn1/Asn1.h"

namespace zavora {

AsnRef::~AsnRef() {
    if (m_node != nullptr) {
        m_node->decRefCount();
    }
}

bool appendAsnNode(Asn1& parent, Asn1* child) {
    if (child == nullptr) {
        return false;
    }
    if (!parent.appendPart(child)) {
        // A refused child still carries the caller's one reference, so it is dropped here; callers
        // must not release it again after either result.
        child->decRefCount();
        return false;
    }
    return true;
}

Asn1* newAsnNumber(const mp_int& v) {
    return v.isZero() ? Asn1::newInteger(0) : Asn1::newIntegerMp(v);
}

void resetSecureDer(DataBuffer& out) {
    out.secureClear();
    out.m_secure = true;
}

bool encodeSecureDer(Asn1& node, DataBuffer& out, LogBase& log) {
    resetSecureDer(out);
    if (!node.encodeToDer(out, false, log)) {
        // A failed encoding may already have written part of the key, so the output is wiped.
        out.secureClear();
        return false;
    }
    return true;
}

Asn1* decodeKeyDer(const uint8_t* bytes, uint32_t n, LogBase& log) {
    uint32_t consumed = 0;
    return DecodeToAsn(bytes, n, consumed, log);
}

}  // namespace zavora
