/*
 * Wraps a certificate in an owning slot that either has it parsed already or keeps its own copy of
 * PEM or DER input to parse later. The factories fill one of these forms, and getCertPtr turns
 * pending input into a counted Certificate on first use. Certificates from the parsing factories
 * arrive with count 0, so the slot's reference is what makes them owned; where no holder could
 * take it, the factory deletes the certificate directly. Both setCert and getCertPtr discard
 * pending input once a certificate takes its place.
 */
#include "pki/x509/CertificateHolder.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "pki/store/SystemCerts.h"
#include "pki/x509/Certificate.h"

namespace zavora {

// Also runs for half-built holders, which the factories delete on failure, so each pointer may
// still be null here.
CertificateHolder::~CertificateHolder() {
    clearPending();
    if (m_cert != nullptr) {
        m_cert->decRefCount();
        m_cert = nullptr;
    }
    if (m_repository != nullptr) {
        m_repository->decRefCount();
        m_repository = nullptr;
    }
    m_magic = 0;
}

CertificateHolder* CertificateHolder::createFromCert(Certificate* cert) {
    if (cert == nullptr) {
        return nullptr;
    }
    CertificateHolder* holder = new (std::nothrow) CertificateHolder();
    if (holder != nullptr) {
        holder->setCert(cert);
    }
    return holder;
}

// A key record forces parsing now, because the pending form has no field to keep it in. Without a
// record, a non-null result only means the bytes were copied; malformed DER shows up later as null
// from getCertPtr.
CertificateHolder* CertificateHolder::createFromDer(const uint8_t* bytes, uint32_t length,
                                                    const KeyProviderInfo* keyInfo,
                                                    LogBase& log) {
    if (keyInfo != nullptr) {
        Certificate* cert = Certificate::certCreateFromDer(bytes, length, keyInfo, nullptr, log);
        if (cert == nullptr) {
            return nullptr;
        }
        CertificateHolder* holder = createFromCert(cert);
        if (holder == nullptr) {
            delete cert;
        }
        return holder;
    }
    CertificateHolder* holder = new (std::nothrow) CertificateHolder();
    if (holder == nullptr) {
        return nullptr;
    }
    holder->m_pendingDer = DataBuffer::createNew();
    if (holder->m_pendingDer == nullptr ||
        (length > 0 && !holder->m_pendingDer->append(bytes, length))) {
        delete holder;
        return nullptr;
    }
    return holder;
}

CertificateHolder* CertificateHolder::createFromPemDeferred(const char* text, uint32_t length,
                                                            SystemCerts* repository) {
    CertificateHolder* holder = new (std::nothrow) CertificateHolder();
    if (holder == nullptr) {
        return nullptr;
    }
    holder->m_pendingPem = StringBuffer::createNewSb();
    if (holder->m_pendingPem == nullptr ||
        (length > 0 && !holder->m_pendingPem->appendN(text, length))) {
        delete holder;
        return nullptr;
    }
    // Parsing may happen after the caller has released the repository, hence the holder's own
    // reference. It is kept until the destructor, even once the text is parsed.
    if (repository != nullptr) {
        repository->incRefCount();
        holder->m_repository = repository;
    }
    return holder;
}

// The count is 1 after creation, 2 once held and 1 again after the release. If no holder can be
// allocated, the same release takes it from 1 to 0.
CertificateHolder* CertificateHolder::createFromX509(ZavoraX509* x509) {
    Certificate* cert = Certificate::createFromX509(x509);
    if (cert == nullptr) {
        return nullptr;
    }
    CertificateHolder* holder = createFromCert(cert);
    cert->decRefCount();  // the creator's reference; the holder keeps its own
    return holder;
}

CertificateHolder* CertificateHolder::createFromMsCert(MsCertificate* msCert, bool avoidKeyAccess,
                                                       LogBase& log) {
    Certificate* cert = Certificate::createFromMsCert(msCert, avoidKeyAccess, log);
    if (cert == nullptr) {
        return nullptr;
    }
    CertificateHolder* holder = createFromCert(cert);
    if (holder == nullptr) {
        delete cert;
    }
    return holder;
}

Certificate* CertificateHolder::getCertPtr(LogBase& log) {
    if (m_magic != kMagic) {
        return nullptr;
    }
    if (m_cert != nullptr) {
        return m_cert->isValidCert() ? m_cert : nullptr;
    }
    Certificate* parsed = nullptr;
    if (m_pendingPem != nullptr) {
        parsed = Certificate::createFromText(m_pendingPem->getString(), m_pendingPem->getSize(),
                                             m_repository, log);
    } else if (m_pendingDer != nullptr) {
        parsed = Certificate::certCreateFromDer(m_pendingDer->getData(), m_pendingDer->getSize(),
                                                nullptr, nullptr, log);
    }
    // Must follow the parse, which reads straight from these buffers. It runs on failure too, so
    // bad input is tried only once.
    clearPending();
    if (parsed != nullptr) {
        parsed->incRefCount();
        m_cert = parsed;
    }
    return m_cert;
}

Certificate* CertificateHolder::getNthCert(const ExtPtrArray& holders, int32_t index,
                                           LogBase& log) {
    auto* holder = static_cast<CertificateHolder*>(holders.elementAt(index));
    return holder != nullptr ? holder->getCertPtr(log) : nullptr;
}

void CertificateHolder::setCert(Certificate* cert) {
    // A refused certificate returns before clearPending, so pending input survives the call.
    if (cert == nullptr || cert == m_cert || !cert->isValidCert()) {
        return;
    }
    clearPending();
    cert->incRefCount();
    if (m_cert != nullptr) {
        m_cert->decRefCount();
    }
    m_cert = cert;
}

void CertificateHolder::clearPending() {
    if (m_pendingPem != nullptr) {
        StringBuffer::deleteSb(m_pendingPem);
        m_pendingPem = nullptr;
    }
    if (m_pendingDer != nullptr) {
        delete m_pendingDer;
        m_pendingDer = nullptr;
    }
}

}  // namespace zavora
