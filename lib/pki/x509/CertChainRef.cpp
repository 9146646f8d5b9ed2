/*
 * Passes chain queries on to the ClsCertChain it holds and gives an empty answer (0, false or a
 * log line) when it holds none. setChain is the one place where the held pointer and its reference
 * change, and the destructor goes through it too.
 */
#include "pki/x509/CertChainRef.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "pki/x509/ClsCertChain.h"

namespace zavora {

CertChainRef* CertChainRef::createNew() { return new (std::nothrow) CertChainRef(); }

CertChainRef::~CertChainRef() { setChain(nullptr); }

// The new reference is taken before the old one is dropped, so setting the chain that is already
// held cannot free it in between. Null just lets go of the current chain.
void CertChainRef::setChain(ClsCertChain* chain) {
    CritSecExitor lock(this);
    if (chain != nullptr) {
        chain->incRefCount();
    }
    if (m_chain != nullptr) {
        m_chain->decRefCount();
    }
    m_chain = chain;
}

int32_t CertChainRef::numCerts() {
    CritSecExitor lock(this);
    return m_chain != nullptr ? m_chain->numCerts() : 0;
}

bool CertChainRef::getCertBinary(int32_t index, DataBuffer& out, LogBase& log) {
    // The chain pointer is read without the handle's lock; the chain's own
    // lock guards the fetch.
    ClsCertChain* chain = m_chain;
    return chain != nullptr && chain->getCertBinary(index, out, log);
}

bool CertChainRef::getPrivateKey(int32_t index, DataBuffer& out, Certificate** certOut,
                                 bool& notExportable, LogBase& log) {
    CritSecExitor lock(this);
    // Set before the null test, so the caller reads a defined value even when no chain is held.
    notExportable = false;
    if (m_chain == nullptr) {
        return false;
    }
    return m_chain->getPrivateKey(index, out, certOut, notExportable, log);
}

bool CertChainRef::getPrivateKeyDer(int32_t index, DataBuffer& out, LogBase& log) {
    bool notExportable = false;
    return getPrivateKey(index, out, nullptr, notExportable, log);
}

void CertChainRef::logChain(const char* jsonPrefix, LogBase& log) {
    CritSecExitor lock(this);
    if (m_chain != nullptr) {
        m_chain->logChain(jsonPrefix, log);
    }
}

void CertChainRef::certChain(LogBase& log) {
    CritSecExitor lock(this);
    if (m_chain == nullptr) {
        log.logInfo("The certificate chain is empty.");
        return;
    }
    m_chain->certChain(log);
}

}  // namespace zavora
