/*
 * Holds the TLS settings and a counted reference to the client certificate chain, which changes
 * only through setClientCertChain, also for copying and for the release in the destructor.
 */
#include "net/socket/clsTls.h"

#include "core/log/LogBase.h"
#include "pki/x509/CertChainRef.h"

namespace zavora {

_clsTls::_clsTls() = default;

_clsTls::~_clsTls() { setClientCertChain(nullptr); }

void _clsTls::setClientCertChain(CertChainRef* chain) {
    // The new reference is taken before the old one is dropped: if chain is the handle already
    // held and this is its last reference, the reverse order could free it while it is still
    // needed.
    if (chain != nullptr) {
        chain->incRefCount();
    }
    if (m_clientCertChain != nullptr) {
        m_clientCertChain->decRefCount();
    }
    m_clientCertChain = chain;
}

void _clsTls::copyTlsSettings(const _clsTls& src) {
    if (&src == this) {
        return;
    }
    secureRenegotiation = src.secureRenegotiation;
    allowedTlsVersions = src.allowedTlsVersions;
    TlsPinSet.copyFromX(src.TlsPinSet);
    allowedCiphers.copyFromX(src.allowedCiphers);
    alpnProtocol.copyFromX(src.alpnProtocol);
    minAcceptableRsaSize = src.minAcceptableRsaSize;
    RequireSslCertVerify = src.RequireSslCertVerify;
    setClientCertChain(src.m_clientCertChain);
}

void _clsTls::closeAllConnectionsQuiet() {}

bool _clsTls::checkMinRsaKeySize(int32_t keyBits, LogBase& log) {
    if (keyBits >= minAcceptableRsaSize) {
        return true;
    }
    log.logError("RSA key size is too small.");
    log.logDataLong("minAcceptableRsaSize", minAcceptableRsaSize);
    log.logDataLong("tooSmallKeySize", keyBits);
    return false;
}

}  // namespace zavora
