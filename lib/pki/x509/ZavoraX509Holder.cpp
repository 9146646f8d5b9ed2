/*
 * Wraps one reference-counted certificate object so that lists and callers can own it through a
 * plain, non-counted object. The factories build a holder around the constructor's empty
 * certificate, then load DER into it or swap in a given one, and return null on failure. The
 * caller owns the returned holder.
 */
#include "pki/x509/ZavoraX509Holder.h"

#include <new>

#include "core/containers/ExtPtrArray.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

ZavoraX509Holder::ZavoraX509Holder() : m_x509(ZavoraX509::createNew()) {
    if (m_x509 != nullptr) {
        m_x509->incRefCount();
    }
}

ZavoraX509Holder::~ZavoraX509Holder() {
    if (m_x509 != nullptr) {
        m_x509->decRefCount();
        m_x509 = nullptr;
    }
}

ZavoraX509Holder* ZavoraX509Holder::createFromDer(const uint8_t* bytes, uint32_t length,
                                                  LogBase& log) {
    ZavoraX509Holder* holder = new (std::nothrow) ZavoraX509Holder();
    if (holder == nullptr) {
        return nullptr;
    }
    if (holder->m_x509 == nullptr ||
        !holder->m_x509->loadX509DerAlt(bytes, length, nullptr, log)) {
        delete holder;
        return nullptr;
    }
    return holder;
}

ZavoraX509Holder* ZavoraX509Holder::createFromX509(ZavoraX509* x509) {
    if (x509 == nullptr) {
        return nullptr;
    }
    ZavoraX509Holder* holder = new (std::nothrow) ZavoraX509Holder();
    if (holder != nullptr) {
        holder->setX509(x509);
    }
    return holder;
}

void ZavoraX509Holder::setX509(ZavoraX509* x509) {
    if (x509 == nullptr || x509 == m_x509) {
        return;
    }
    // The new reference is taken before the old one is dropped, because releasing the old object
    // could free the new one if it held its last reference.
    x509->incRefCount();
    if (m_x509 != nullptr) {
        m_x509->decRefCount();
    }
    m_x509 = x509;
}

ZavoraX509* ZavoraX509Holder::getX509At(const ExtPtrArray& holders, int32_t index) {
    auto* holder = static_cast<ZavoraX509Holder*>(holders.elementAt(index));
    return holder != nullptr ? holder->m_x509 : nullptr;
}

}  // namespace zavora
