/*
 * Implements the public certificate object as a lockable shell around one CertificateHolder.
 * injectCert is the one place that fills the holder, and getCertificate is how clone,
 * exportPrivateKey and toText reach the certificate behind it. The object owns only the holder;
 * the Certificate is shared by reference count with clones and the repository. Deleting the holder
 * therefore gives up one reference and leaves other owners unaffected.
 */
#include "pki/x509/ClsCert.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "pki/store/SystemCerts.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"

namespace zavora {

ClsCert* ClsCert::createNew() { return new (std::nothrow) ClsCert(); }

ClsCert* ClsCert::createFromCert(Certificate* cert, LogBase& log) {
    if (cert == nullptr) {
        return nullptr;
    }
    ClsCert* obj = createNew();
    if (obj == nullptr) {
        return nullptr;
    }
    (void)obj->injectCert(cert, log);
    // Added after injectCert, so a certificate that arrived with count 0 already has the holder's
    // reference when the repository receives it.
    SystemCerts* repository = obj->getSystemCerts();
    if (repository != nullptr) {
        (void)repository->addCertificate_2(cert, log);
    }
    return obj;
}

ClsCert::~ClsCert() {
    if (checkObjectValidity()) {
        delete m_holder;
        m_holder = nullptr;
    }
}

bool ClsCert::injectCert(Certificate* cert, LogBase& log) {
    if (!checkObjectValidity()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "injectCert");
    // Tested before clearCert, so a null argument leaves the held certificate in place.
    if (cert == nullptr) {
        log.logError("certificate is null");
        return false;
    }
    clearCert();
    m_holder = CertificateHolder::createFromCert(cert);
    return m_holder != nullptr;
}

// Takes no lock itself; injectCert calls it with the lock held.
void ClsCert::clearCert() {
    if (!checkObjectValidity()) {
        return;
    }
    delete m_holder;
    m_holder = nullptr;
}

Certificate* ClsCert::getCertificate() {
    if (m_holder == nullptr) {
        return nullptr;
    }
    LogNull quiet;
    return m_holder->getCertPtr(quiet);
}

ClsCert* ClsCert::clone(LogBase& log) {
    CritSecExitor lock(this);
    ClsCert* copy = createNew();
    if (copy == nullptr) {
        return nullptr;
    }
    copy->AvoidWindowPkAccess = AvoidWindowPkAccess;
    // Without this test, cloning an empty object would make injectCert log an error for a normal
    // case.
    if (m_holder != nullptr) {
        (void)copy->injectCert(getCertificate(), log);
    }
    copy->setSystemCerts(getSystemCerts());
    return copy;
}

ClsPrivateKey* ClsCert::exportPrivateKey(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "exportPrivateKey");
    Certificate* cert = getCertificate();
    if (cert == nullptr) {
        log.logError("No certificate");
        return nullptr;
    }
    DataBuffer der;
    // Set before any key bytes arrive, so that the buffer is treated as secret on every return
    // path.
    der.m_secure = true;
    if (!cert->getPrivateKeyDer(der, log)) {
        // Reached only when the certificate holds no usable key of its own. The property therefore
        // blocks the system export but not a key already in memory.
        if (AvoidWindowPkAccess) {
            log.logError(
                "Avoiding Windows private key access because the AvoidWindowPkAccess property is "
                "true.");
            return nullptr;
        }
        bool notExportable = false;
        // An empty buffer counts as failure even when the call reports success, since there would
        // be nothing to load.
        if (!cert->certGetPrivateKeyAsDER(der, notExportable, log) || der.getSize() == 0) {
            log.logError("Failed to export private key.");
            if (notExportable) {
                log.logError("The private key is not exportable from the Windows protected store.");
            }
            return nullptr;
        }
    }
    ClsPrivateKey* key = ClsPrivateKey::createNewCls();
    if (key == nullptr) {
        return nullptr;
    }
    XString password;
    // The password stays empty because the DER is not encrypted. On failure the new object's only
    // reference is released here, and no other key source is tried.
    if (!key->loadPrivateKey(der, password, log)) {
        key->decRefCountChecked();
        return nullptr;
    }
    return key;
}

bool ClsCert::toText(XString& out) {
    CritSecExitor lock(this);
    out.clear();
    Certificate* cert = getCertificate();
    StringBuffer b64;
    if (cert == nullptr || !cert->getDerBase64(b64)) {
        return false;
    }
    return out.appendSbUtf8(b64);
}

}  // namespace zavora
