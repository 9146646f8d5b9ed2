#pragma once
// The public certificate object.

#include "core/base/ClsBase.h"
#include "pki/store/SystemCertsHolder.h"

namespace zavora {

class Certificate;
class CertificateHolder;
class ClsPrivateKey;
class LogBase;
class XString;

// One certificate (behind a CertificateHolder), the repository it belongs to
// (the SystemCertsHolder part) and the AvoidWindowPkAccess setting. Created
// with one reference for the caller. injectCert, clone, exportPrivateKey and
// toText hold the object's lock; a clone shares the Certificate and the
// repository, each protected by its own lock.
class ClsCert : public ClsBase, public SystemCertsHolder {
public:
    // Null when memory runs out.
    static ClsCert* createNew();
    // A new object holding the certificate, which is also added to the new
    // object's repository; null for a null certificate.
    static ClsCert* createFromCert(Certificate* cert, LogBase& log);
    ~ClsCert() override;

    // Drops the held certificate and keeps a new holder with its own
    // reference on this one. Null: "certificate is null", false.
    bool injectCert(Certificate* cert, LogBase& log);
    void clearCert();
    // A new object with the same settings, the same Certificate (shared) and
    // this object's repository.
    ClsCert* clone(LogBase& log);
    // The held certificate (parsed on first access, silently); borrowed.
    Certificate* getCertificate();
    // The certificate's private key as a new key object (one reference for
    // the caller): the key the certificate holds, else (unless
    // AvoidWindowPkAccess) the key exported from the system key stores. Null
    // when there is none, or when the held key does not load.
    ClsPrivateKey* exportPrivateKey(LogBase& log);
    // The certificate's DER as base64 lines (getDerBase64); false and empty
    // without a certificate.
    bool toText(XString& out) override;

    bool AvoidWindowPkAccess = false;

private:
    ClsCert() = default;
    CertificateHolder* m_holder = nullptr;
};

}  // namespace zavora
