/*
 * Keeps an ordered list of certificates, each in its own CertificateHolder, and serves their DER,
 * private keys and log entries by index. Lookups go through certAt, which may parse a holder's
 * pending input and so change it; the public operations that use it take the chain's lock first,
 * even when they only read. Certificates handed out are borrowed from the holders, with no
 * reference added.
 */
#include "pki/x509/ClsCertChain.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"

namespace zavora {

// The array owns the holders and deletes them with itself, which is why the destructor has nothing
// to do.
ClsCertChain::ClsCertChain() { m_certs.m_deleteItems = true; }

ClsCertChain::~ClsCertChain() = default;

ClsCertChain* ClsCertChain::createNew() { return new (std::nothrow) ClsCertChain(); }

// Duplicates are not checked: appending the same certificate twice gives two entries, each with
// its own reference.
bool ClsCertChain::appendCert(Certificate* cert) {
    CritSecExitor lock(this);
    if (cert == nullptr) {
        return false;
    }
    CertificateHolder* holder = CertificateHolder::createFromCert(cert);
    if (holder == nullptr) {
        return false;
    }
    // A failed append leaves the holder with this method, which must delete it to release the
    // certificate reference.
    if (!m_certs.appendObject(holder)) {
        delete holder;
        return false;
    }
    return true;
}

// Takes no lock; the methods here call it while holding the chain's lock.
Certificate* ClsCertChain::certAt(int32_t index, LogBase& log) {
    return CertificateHolder::getNthCert(m_certs, index, log);
}

int32_t ClsCertChain::numCerts() {
    CritSecExitor lock(this);
    return m_certs.getSize();
}

bool ClsCertChain::getCertBinary(int32_t index, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getCertBinary");
    out.clear();
    Certificate* cert = certAt(index, log);
    return cert != nullptr && cert->getDer(out);
}

// True has two meanings. Normally out has the key DER; with notExportable set and certOut given,
// there is no exported key and the caller gets the certificate instead. Check notExportable before
// using out. certOut is written only in that second case, so initialise it beforehand.
bool ClsCertChain::getPrivateKey(int32_t index, DataBuffer& out, Certificate** certOut,
                                 bool& notExportable, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getPrivateKey");
    notExportable = false;
    out.m_secure = true;
    out.secureClear();
    Certificate* cert = certAt(index, log);
    if (cert == nullptr) {
        return false;
    }
    if (cert->certGetPrivateKeyAsDER(out, notExportable, log)) {
        return true;
    }
    if (notExportable) {
        log.logError("Unable to export the private key.");
        if (certOut != nullptr) {
            *certOut = cert;
            return true;
        }
    }
    return false;
}

void ClsCertChain::logChain(const char* jsonPrefix, LogBase& log) {
    CritSecExitor lock(this);
    LogNull quiet;
    const int32_t n = m_certs.getSize();
    for (int32_t i = 0; i < n; ++i) {
        Certificate* cert = certAt(i, quiet);
        // Skipped entries keep their number: with three entries and the middle one empty, indexes
        // 0 and 2 are written.
        if (cert == nullptr) {
            continue;
        }
        XString cn;
        XString serial;
        (void)cert->getSubjectPart("CN", cn, quiet);
        (void)cert->getSerialNumber(serial, quiet);
        // With prefix "a" and i = 2 the path is "a.clientCertChain[2]". Lookup results are
        // ignored, so an entry is written even if the subject has no CN.
        StringBuffer path(jsonPrefix);
        (void)path.append(".clientCertChain[");
        (void)path.appendInt(i);
        (void)path.append("]");
        log.updateJsonPath(path, "subject", cn.getUtf8());
        log.updateJsonPath(path, "serial", serial.getUtf8());
    }
}

// Only logs the subject names, in list order; entries without a certificate or a readable name are
// passed over.
void ClsCertChain::certChain(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "certChain");
    const int32_t n = m_certs.getSize();
    if (n == 0) {
        log.logInfo("The certificate chain is empty..");
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        Certificate* cert = certAt(i, log);
        XString dn;
        if (cert != nullptr && cert->getSubjectDN(dn, log)) {
            log.logDataX("subjectDN", dn);
        }
    }
}

}  // namespace zavora
