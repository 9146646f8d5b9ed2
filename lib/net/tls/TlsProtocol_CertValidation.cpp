// Validation of a received certificate chain up to a trust anchor, the
// server-certificate pin set, and access to the server's certificates.
//
// The path is built and checked by CertPathBuilder: every candidate issuer
// (sent, in the trusted-root cache, in the repository and the system stores
// behind it) is tried, depth first with backtracking, up to a certificate
// whose subject and SubjectPublicKeyInfo equal those of a certificate in the
// current-user or local-machine ROOT store (SystemCerts::isTrustAnchor). A
// certificate is never an anchor for having been sent, for being in the
// repository, or for being self-issued. The checks of the path are listed in
// CertPathBuilder.h; here the leaf's keyUsage is also matched with the key
// exchange of the handshake (RFC 5246 7.4.2, RFC 8446 4.4.2.2).

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/zvStringTable.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsHostName.h"
#include "net/tls/TlsProtocol.h"
#include "pki/store/CertPathBuilder.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Moves while ordering.
constexpr int32_t kMaxOrderSteps = 25;

constexpr uint32_t kKeyUsageDigitalSignature = 0x01;
constexpr uint32_t kKeyUsageKeyEncipherment = 0x04;
constexpr uint32_t kFailPinSet = 126;

bool sameDn(ZavoraX509& a, bool aSubject, ZavoraX509& b, bool bSubject, LogBase& log) {
    XString x;
    XString y;
    if (!a.dn_getDN(aSubject, false, x, log) || !b.dn_getDN(bSubject, false, y, log)) {
        return false;
    }
    return x.equalsX(y);
}

// Whether `parent` may be the issuer of `child` by name: the child's issuer
// DN is the parent's subject DN and, when the child names an authority key
// identifier and the parent has a subject key identifier, the two agree.
bool namesIssuer(ZavoraX509& child, ZavoraX509& parent, LogBase& log) {
    LogNull quiet;
    if (!sameDn(child, false, parent, true, quiet)) {
        return false;
    }
    StringBuffer aki;
    StringBuffer ski;
    if (child.getAuthorityKeyIdentifier(aki, quiet) && parent.getSubjectKeyIdentifier(ski, quiet)) {
        return aki.equalsSb(ski);
    }
    (void)log;
    return true;
}

// RFC 5246 7.2.2, RFC 8446 6.2: the alert that names why a path search
// refused a chain.
uint8_t alertFor(CertPathFailure why) {
    switch (why) {
        case CertPathFailure::NoTrustedIssuer:
        case CertPathFailure::InvalidIssuer:
            return tls::kUnknownCa;
        case CertPathFailure::Expired:
            return tls::kCertificateExpired;
        case CertPathFailure::CriticalExtension:
            return tls::kCertificateUnknown;
        case CertPathFailure::UnsupportedUse:
            return tls::kUnsupportedCertificate;
        default:
            return tls::kBadCertificate;
    }
}

// Whether the root's subject DN is one of the acceptable CA names.
bool isAcceptableCa(ZavoraX509& root, _zvStringTable* caNames, LogBase& log) {
    log.logInfo("Checking this CA cert against the list of acceptable CA DNs..");
    XString dn;
    (void)root.dn_getDN(true, true, dn, log);
    log.logDataX("ClientCert_Root_CA_DN", dn);
    const int32_t n = caNames != nullptr ? caNames->numStrings() : 0;
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer name;
        (void)caNames->getStringUtf8(i, name);
        log.logDataSb("AcceptableCA", name);
        if (name.equals(dn.getUtf8())) {
            return true;
        }
    }
    log.logError("Client's root CA DN does not match any acceptable CA DN.");
    return false;
}

}  // namespace

bool TlsProtocol::orderCertificateChain(TlsCertificates* chain, LogBase& log) {
    LogContextExitor ctx(log, "orderCertificateChain");
    if (chain == nullptr) {
        return false;
    }
    LogNull quiet;
    int32_t i = 0;
    for (int32_t steps = 0; steps < kMaxOrderSteps && i < chain->numCerts(); ++steps) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, log);
        if (cert == nullptr) {
            return false;
        }
        if (cert->isSelfIssued(quiet)) {
            ++i;
            continue;
        }
        ZavoraX509* next =
            i + 1 < chain->numCerts() ? TlsCertificates::certAt(chain, i + 1, quiet) : nullptr;
        if (next != nullptr && namesIssuer(*cert, *next, quiet)) {
            ++i;
            continue;
        }
        // Look for the issuer further on and move it up behind its child.
        bool moved = false;
        for (int32_t j = i + 2; j < chain->numCerts(); ++j) {
            ZavoraX509* candidate = TlsCertificates::certAt(chain, j, quiet);
            if (candidate != nullptr && namesIssuer(*cert, *candidate, quiet)) {
                ZavoraObject* entry = chain->m_certs.removeAt(j);
                if (entry == nullptr || !chain->m_certs.insertAt(i + 1, entry)) {
                    delete entry;
                    return false;
                }
                moved = true;
                break;
            }
        }
        ++i;
        (void)moved;
    }
    return true;
}

void TlsProtocol::logCertificates(TlsCertificates* chain, LogBase& log) {
    LogContextExitor ctx(log, "certificates");
    const int32_t n = chain != nullptr ? chain->numCerts() : 0;
    LogNull quiet;
    for (int32_t i = 0; i < n; ++i) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, log);
        if (cert == nullptr) {
            continue;
        }
        LogContextExitor certCtx(log, "certificate");
        XString text;
        (void)cert->getSubjectCN(text, quiet);
        log.logDataX("CN", text);
        text.clear();
        (void)cert->getSerialNumber(text);
        log.logDataX("SerialNumber", text);
        text.clear();
        (void)cert->getIssuerCN(text, quiet);
        log.logDataX("IssuerCN", text);
        StringBuffer keyId;
        if (cert->getAuthorityKeyIdentifier(keyId, quiet)) {
            log.logDataSb("AuthorityKeyIdentifier", keyId);
        }
        if (cert->getSubjectKeyIdentifier(keyId, quiet)) {
            log.logDataSb("SubjectKeyIdentifier", keyId);
        }
    }
}

bool TlsProtocol::validateServerCerts(uint32_t /*flags*/, SystemCertsHolder* certs, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "validateServerCerts");
    if (m_serverCertificates == nullptr || m_serverCertificates->numCerts() == 0) {
        log.logError("There are no server certificates to validate.");
        m_certRefusalAlert = tls::kCertificateUnknown;
        return false;
    }
    // The leaf's keyUsage must allow what the key exchange of the handshake
    // asked of its key: signatures for (EC)DHE and TLS 1.3, key encipherment
    // for RSA key exchange.
    ZavoraX509* leaf = TlsCertificates::certAt(m_serverCertificates, 0, log);
    bool kuPresent = false;
    uint32_t kuBits = 0;
    if (leaf != nullptr && m_negotiatedMinor != 0 && leaf->getKeyUsage(kuPresent, kuBits, log) &&
        kuPresent) {
        const bool rsaKx = m_negotiatedMinor != tls::kTls13 && m_keyExchangeKind == 1;
        const uint32_t needed = rsaKx ? kKeyUsageKeyEncipherment : kKeyUsageDigitalSignature;
        if ((kuBits & needed) == 0) {
            log.logError(rsaKx ? "The server certificate's key usage does not allow key "
                                 "encipherment."
                               : "The server certificate's key usage does not allow digital "
                                 "signatures.");
            log.logDataHex32("keyUsage", kuBits);
            m_certRefusalAlert = tls::kUnsupportedCertificate;
            return false;
        }
    }
    // Called when the settings require verification: weak keys and digests
    // are refused too.
    return validateChain(m_serverCertificates, false, true, certs, log);
}

uint8_t TlsProtocol::serverCertRefusal(SystemCertsHolder* certs, const char* host, LogBase& log) {
    CritSecExitor lock(this);
    if (!validateServerCerts(0, certs, log)) {
        log.logError("SSL server certificate verification failed.");
        return m_certRefusalAlert != 0 ? m_certRefusalAlert : tls::kBadCertificate;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Server certificate is verified.");
    }
    ZavoraX509* leaf = TlsCertificates::certAt(m_serverCertificates, 0, log);
    if (leaf == nullptr || !tlsCertMatchesHostName(*leaf, host, log)) {
        log.logError("The server certificate does not match the host name.");
        log.logData("hostname", host);
        return tls::kBadCertificate;
    }
    return 0;
}

bool TlsProtocol::validateCerts(TlsCertificates* chain, bool clientCertMode,
                                SystemCertsHolder* certs, LogBase& log) {
    CritSecExitor lock(this);
    const bool strong = m_tlsSettings != nullptr && m_tlsSettings->RequireSslCertVerify;
    return validateChain(chain, clientCertMode, strong, certs, log);
}

void TlsProtocol::setCertValidationTime(int64_t unixSeconds) {
    CritSecExitor lock(this);
    m_certValidationTime = unixSeconds;
}

bool TlsProtocol::validateChain(TlsCertificates* chain, bool clientCertMode, bool strong,
                                SystemCertsHolder* certs, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "validateCerts");
    m_certRefusalAlert = tls::kCertificateUnknown;
    if (chain == nullptr) {
        log.logError("The certificate chain is empty.");
        return false;
    }
    m_certRefusalAlert = tls::kInternalError;
    if (!orderCertificateChain(chain, log)) {
        return false;
    }
    log.logDataLong("certListSize", chain->numCerts());
    if (log.m_verboseLogging) {
        logCertificates(chain, log);
    }
    const bool caNamesSet = m_acceptableCaNames != nullptr && m_acceptableCaNames->numStrings() > 0;
    if (chain->numCerts() == 0) {
        if (clientCertMode) {
            if (caNamesSet) {
                log.logError(
                    "The server requires a valid client certificate, but the client provided "
                    "none.");
                m_certRefusalAlert = tls::kCertificateUnknown;
                return false;
            }
            // No client certificate was asked for.
            m_certRefusalAlert = 0;
            return true;
        }
        log.logError("The certificate chain is empty.");
        m_certRefusalAlert = tls::kCertificateUnknown;
        return false;
    }

    // Without a repository of the caller's, a fresh one reaches the system
    // stores.
    SystemCerts* repo = certs != nullptr ? certs->getSystemCerts() : nullptr;
    RefCountedObjectOwner repoOwner;
    if (repo == nullptr) {
        repo = SystemCerts::createNew();
        if (repo == nullptr) {
            return false;
        }
        repo->incRefCount();
        repoOwner.m_obj = repo;
    }
    std::vector<ZavoraX509*> sent;
    for (int32_t i = 0; i < chain->numCerts(); ++i) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, log);
        if (cert == nullptr) {
            return false;
        }
        sent.push_back(cert);
    }
    CertPathPolicy policy;
    policy.time = m_certValidationTime;
    policy.purpose = clientCertMode ? ZavoraX509::kEkuClientAuth : ZavoraX509::kEkuServerAuth;
    policy.strong = strong;
    CertPathBuilder builder(*repo, policy);
    if (!builder.build(sent, log)) {
        m_certRefusalAlert = alertFor(builder.failure());
        return false;
    }

    // The chain becomes the path, leaf first and anchor last, followed by
    // the other certificates sent.
    const std::vector<ZavoraX509*>& path = builder.path();
    std::vector<ZavoraX509*> order(path);
    for (ZavoraX509* cert : sent) {
        bool onPath = false;
        for (ZavoraX509* p : path) {
            onPath = onPath || p == cert;
        }
        if (!onPath) {
            order.push_back(cert);
        }
    }
    chain->m_certs.removeAllObjects();
    for (ZavoraX509* cert : order) {
        if (!chain->appendCert(cert)) {
            return false;
        }
    }

    if (clientCertMode && caNamesSet) {
        if (!isAcceptableCa(*path.back(), m_acceptableCaNames, log)) {
            m_certRefusalAlert = tls::kUnknownCa;
            return false;
        }
    }
    log.logInfo("All certificate signatures verified.");
    m_certRefusalAlert = 0;
    return true;
}

bool TlsProtocol::checkPinSet(TlsEndpoint& ep, _clsTls& settings, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "checkPinSet");
    if (settings.TlsPinSet.isEmpty()) {
        log.logInfo("The TlsPinSet is empty.");
        return true;
    }
    log.logDataX("tlsPinSet", settings.TlsPinSet);
    // A resumed session remembered without a chain has nothing to match.
    ZavoraX509* cert = m_serverCertificates != nullptr
                           ? TlsCertificates::certAt(m_serverCertificates, 0, log)
                           : nullptr;
    if (cert == nullptr) {
        log.logError("No server certificate.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        sp.m_connectFailReason = static_cast<int32_t>(tls::kFailUnexpectedMessage);
        return false;
    }
    if (!cert->matchesPinSet(settings.TlsPinSet, log)) {
        log.logError("Server certificate does not match any SPKI fingerprints in the TlsPinSet");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        sp.m_connectFailReason = static_cast<int32_t>(kFailPinSet);
        return false;
    }
    return true;
}

int32_t TlsProtocol::getNumServerCerts() {
    CritSecExitor lock(this);
    return m_serverCertificates != nullptr ? m_serverCertificates->numCerts() : 0;
}

ZavoraX509* TlsProtocol::getServerCert(int32_t index, LogBase& log) {
    CritSecExitor lock(this);
    if (m_serverCertificates == nullptr) {
        return nullptr;
    }
    return TlsCertificates::certAt(m_serverCertificates, index, log);
}

}  // namespace zavora
