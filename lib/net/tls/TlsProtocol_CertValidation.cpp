// Validation of a received certificate chain up to a trust anchor, the
// server-certificate pin set, and access to the server's certificates.
//
// The path is built from the leaf up: each certificate's issuer is the next
// certificate of the (ordered) chain or, failing that, is found in the
// trusted-root cache or the caller's repository (and the system stores behind
// it). The walk ends at the first certificate that is a trust anchor: one
// whose subject and SubjectPublicKeyInfo equal those of a certificate in the
// current-user or the local-machine ROOT store (SystemCerts::isTrustAnchor).
// A certificate is never an anchor for having been sent, for being in the
// repository, or for being self-issued.
//
// Along the path (RFC 5280 6.1.3, 6.1.4): every signature verifies with the
// issuer's key, every certificate is within its validity dates and carries
// no critical extension this library does not process, and every issuer is
// a v3 certificate with basicConstraints cA TRUE, keyCertSign when it has a
// keyUsage, and a pathLenConstraint that the certificates below it respect.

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
#include "net/tls/TlsProtocol.h"
#include "pki/store/CertCaches.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Walk limits: moves while ordering, issuers appended while completing.
constexpr int32_t kMaxOrderSteps = 25;
constexpr int32_t kMaxAppendedIssuers = 19;

constexpr uint32_t kKeyUsageKeyCertSign = 0x20;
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

void logSubjectDn(ZavoraX509& cert, const char* name, LogBase& log) {
    XString dn;
    LogNull quiet;
    (void)cert.dn_getDN(true, true, dn, quiet);
    log.logDataX(name, dn);
}

// The issuer of a certificate the peer did not send: from the trusted-root
// cache by subject DN, then from the repository (and the system stores behind
// it) by authority key identifier, then by issuer DN. The candidate must name
// itself issuer of the certificate and its key must verify the signature.
// Null (one reference for the caller otherwise) when none does.
ZavoraX509* findIssuer(ZavoraX509& cert, SystemCerts& repo, LogBase& log) {
    LogNull quiet;
    XString issuerValues;
    XString issuerNames;
    (void)cert.dn_getDN(false, false, issuerValues, quiet);
    (void)cert.dn_getDN(false, true, issuerNames, quiet);
    auto accept = [&](ZavoraX509* candidate) {
        return candidate != nullptr && namesIssuer(cert, *candidate, quiet) &&
               cert.verifyCertSignature(candidate, quiet);
    };
    DataBuffer rootDer;
    bool notFound = true;
    log.logDataX("issuerIsTrustedRoot", issuerValues);
    if (trustedRootCacheFindBySubjectDN(&issuerValues, rootDer, notFound) && !notFound &&
        rootDer.getSize() > 0) {
        ZavoraX509* root = ZavoraX509::createNew();
        if (root != nullptr) {
            root->incRefCount();
            if (root->loadX509Der(rootDer, quiet) && accept(root)) {
                log.logInfo("Found issuer in TrustedRoots.");
                return root;
            }
            root->decRefCount();
        }
    }
    log.logInfo("Issuer not found in TrustedRoots.");
    Certificate* found = nullptr;
    StringBuffer aki;
    if (cert.getAuthorityKeyIdentifier(aki, quiet)) {
        found = repo.findBySubjectKeyId(aki.getString(), log);
    }
    if (found == nullptr || !accept(found->getX509())) {
        found = repo.findBySubjectDN(issuerValues, issuerNames, true, log);
    }
    ZavoraX509* issuer = found != nullptr ? found->getX509() : nullptr;
    if (!accept(issuer)) {
        return nullptr;
    }
    log.logInfo("Found issuer in system certs.");
    issuer->incRefCount();
    return issuer;
}

// The RFC 5280 checks of one certificate of the path, and of it as the
// issuer of the `below` certificates under it (0 for the leaf).
bool checkPathCertificate(ZavoraX509& cert, bool isIssuer, int32_t nonSelfIssuedBelow,
                          LogBase& log) {
    StringBuffer oid;
    if (cert.findUnsupportedCriticalExtension(oid, log)) {
        log.logError("Certificate has an unsupported critical extension.");
        log.logDataSb("extensionOid", oid);
        logSubjectDn(cert, "subjectDN", log);
        return false;
    }
    if (!isIssuer) {
        return true;
    }
    int32_t version = 1;
    bool bcPresent = false;
    bool isCa = false;
    int32_t pathLen = -1;
    bool kuPresent = false;
    uint32_t kuBits = 0;
    const bool readable = cert.getVersion(version, log) &&
                          cert.getBasicConstraints(bcPresent, isCa, pathLen, log) &&
                          cert.getKeyUsage(kuPresent, kuBits, log);
    if (!readable || version != 3 || !bcPresent || !isCa) {
        log.logError("Issuer certificate is not a CA.");
        logSubjectDn(cert, "subjectDN", log);
        return false;
    }
    if (kuPresent && (kuBits & kKeyUsageKeyCertSign) == 0) {
        log.logError("Issuer certificate may not sign certificates.");
        logSubjectDn(cert, "subjectDN", log);
        return false;
    }
    if (pathLen >= 0 && nonSelfIssuedBelow > pathLen) {
        log.logError("Certificate path is longer than the issuer allows.");
        logSubjectDn(cert, "subjectDN", log);
        log.logDataLong("pathLenConstraint", pathLen);
        return false;
    }
    return true;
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
        return false;
    }
    return validateCerts(m_serverCertificates, false, certs, log);
}

bool TlsProtocol::validateCerts(TlsCertificates* chain, bool clientCertMode,
                                SystemCertsHolder* certs, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "validateCerts");
    if (chain == nullptr) {
        log.logError("The certificate chain is empty.");
        return false;
    }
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
                return false;
            }
            // No client certificate was asked for.
            return true;
        }
        log.logError("The certificate chain is empty.");
        return false;
    }

    // Build the path from the leaf up to the first trust anchor. Without a
    // repository of the caller's, a fresh one reaches the system stores.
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
    LogNull quiet;
    int32_t anchorIndex = -1;
    int32_t appended = 0;
    for (int32_t i = 0; anchorIndex < 0; ++i) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, log);
        if (cert == nullptr) {
            return false;
        }
        LogContextExitor certCtx(log, "validatingCert");
        log.logDataLong("i", i);
        logSubjectDn(*cert, "subjectDN", log);
        if (repo->isTrustAnchor(*cert, log)) {
            log.logInfo("This certificate is a trusted root.");
            anchorIndex = i;
            break;
        }
        if (cert->isSelfIssued(quiet)) {
            log.logError("The certificate chain does not end at a trusted root.");
            return false;
        }
        ZavoraX509* next =
            i + 1 < chain->numCerts() ? TlsCertificates::certAt(chain, i + 1, quiet) : nullptr;
        if (next != nullptr && namesIssuer(*cert, *next, quiet)) {
            continue;
        }
        // The issuer was not sent: look for it, and put it into the chain
        // behind this certificate.
        ZavoraX509* issuer = findIssuer(*cert, *repo, log);
        if (issuer == nullptr) {
            XString issuerDn;
            (void)cert->dn_getDN(false, true, issuerDn, quiet);
            log.logDataX("issuerDN_notFound", issuerDn);
            log.logError("Unable to build certificate chain to root..");
            return false;
        }
        if (++appended > kMaxAppendedIssuers) {
            issuer->decRefCount();
            log.logError(
                "The chain of authentication is too long.  This is likely an infinite loop..");
            return false;
        }
        // Appended at the end, then moved up behind its child.
        const bool kept = chain->appendCert(issuer);
        issuer->decRefCount();
        if (!kept) {
            return false;
        }
        if (i + 1 != chain->numCerts() - 1) {
            ZavoraObject* entry = chain->m_certs.removeAt(chain->numCerts() - 1);
            if (entry == nullptr || !chain->m_certs.insertAt(i + 1, entry)) {
                delete entry;
                return false;
            }
        }
    }

    // Check the path.
    int32_t nonSelfIssuedBelow = 0;
    for (int32_t i = 0; i <= anchorIndex; ++i) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, log);
        if (cert == nullptr) {
            return false;
        }
        const bool selfIssued = cert->isSelfIssued(quiet);
        if (i < anchorIndex || selfIssued) {
            ZavoraX509* issuer =
                i < anchorIndex ? TlsCertificates::certAt(chain, i + 1, log) : cert;
            if (issuer == nullptr) {
                log.logError("Unable to find issuer certificate..");
                return false;
            }
            if (!cert->verifyCertSignature(issuer, log)) {
                logSubjectDn(*cert, "subjectDN", log);
                return false;
            }
        }
        if (cert->isExpired(quiet)) {
            logSubjectDn(*cert, "expiredCert", log);
            return false;
        }
        if (!checkPathCertificate(*cert, i > 0, nonSelfIssuedBelow, log)) {
            return false;
        }
        // RFC 5280 6.1.4 (l): self-issued certificates below an issuer do not
        // count against its path length; the leaf is not counted either.
        if (i > 0 && !selfIssued) {
            ++nonSelfIssuedBelow;
        }
    }

    // A chain that presents more than one self-issued certificate is refused.
    int32_t numSelfIssued = 0;
    for (int32_t i = 0; i < chain->numCerts(); ++i) {
        ZavoraX509* cert = TlsCertificates::certAt(chain, i, quiet);
        if (cert != nullptr && cert->isSelfIssued(quiet)) {
            ++numSelfIssued;
        }
    }
    if (numSelfIssued > 1) {
        log.logError("Found multiple self-signed certificates, rejecting..");
        return false;
    }

    if (clientCertMode && caNamesSet) {
        ZavoraX509* root = TlsCertificates::certAt(chain, anchorIndex, log);
        if (root == nullptr || !isAcceptableCa(*root, m_acceptableCaNames, log)) {
            return false;
        }
    }
    log.logInfo("All certificate signatures verified.");
    return true;
}

bool TlsProtocol::checkPinSet(TlsEndpoint& ep, _clsTls& settings, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "checkPinSet");
    if (m_serverCertificates == nullptr) {
        return false;
    }
    if (settings.TlsPinSet.isEmpty()) {
        log.logInfo("The TlsPinSet is empty.");
        return true;
    }
    log.logDataX("tlsPinSet", settings.TlsPinSet);
    ZavoraX509* cert = TlsCertificates::certAt(m_serverCertificates, 0, log);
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
