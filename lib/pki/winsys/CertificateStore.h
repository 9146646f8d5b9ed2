#pragma once
// One opened system certificate store and the searches run over it. Every
// search walks the whole store and returns its first match as a new
// MsCertificate the caller owns (null when nothing matches).

#include <cstdint>
#include <functional>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"
#include "pki/winsys/SysServices.h"

namespace zavora {

class LogBase;
class MsCertificate;
class XString;
class ZavoraX509;

// The subject test of the searches by subject part, built once per search:
// part null means "CN"; "DN" takes the value as DN text; "E" compares
// ignoring ASCII case, every other part exactly.
class SubjectPattern {
public:
    SubjectPattern(const char* partName, XString& value);
    // Whether a subject, as X.500 text (msCertSubjectDnText), matches.
    bool matches(XString& subject) const;

private:
    StringBuffer m_first;
    StringBuffer m_second;
    bool m_noCase = false;
};

// No lock of its own: the owner serialises calls. Each search runs its own
// enumeration, so searches do not share state.
class CertificateStore : public ZavoraObject {
public:
    // A store object without a store: every search finds nothing.
    CertificateStore() = default;
    ~CertificateStore() override;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Location 0 is the current user, 1 the local machine. Null (with the
    // error logged) when the store cannot be opened.
    static CertificateStore* openCertStore(int location, const char16_t* storeName, bool readOnly,
                                           LogBase& log);
    static CertificateStore* openCurrentUserMyStore(bool readOnly, LogBase& log);
    static CertificateStore* openLocalMachineMyStore(bool readOnly, LogBase& log);

    // Serial as hex (a leading "00" of the stored serial may be left out,
    // case ignored) and the issuer's CN; a CN text holding "CN=" or "OU=" is a
    // whole DN (findCertBySerialAndIssuerDN).
    MsCertificate* findCertBySerialAndIssuerCN(const char* serialHex, const char* issuerCN,
                                               LogBase& log);
    // Serial as above and the issuer DN text compared whole, case ignored.
    MsCertificate* findCertBySerialAndIssuerDN(const char* serialHex, const char* issuerDN,
                                               LogBase& log);
    // Subject key identifier as base64. With preferSelfSigned a match whose
    // authority key identifier equals its subject key identifier wins over
    // earlier matches.
    MsCertificate* findCertBySubjectKeyId(const char* skiBase64, bool preferSelfSigned,
                                          LogBase& log);
    // Unexpired certificates first, then expired ones.
    MsCertificate* findBySubjectPart(const char* partName, XString& value, LogBase& log);
    // Part null means "CN"; "DN" takes the value as DN text. "E" compares
    // ignoring ASCII case, every other part exactly.
    MsCertificate* findBySubjectMatch(const char* partName, XString& value, bool expiredPass,
                                      LogBase& log);

    // Calls the function with the parsed certificate of every context of the
    // store, in store order (contexts that did not parse are skipped).
    void forEachCertificate(const std::function<void(ZavoraX509&)>& visit, LogBase& log);

private:
    explicit CertificateStore(winsys::SysCertStore* store) : m_store(store) {}
    // The serial search: the issuer test decides among certificates whose
    // serial matches.
    template <typename IssuerTest>
    MsCertificate* findBySerial(const char* serialHex, IssuerTest issuerMatches, LogBase& log);

    winsys::SysCertStore* m_store = nullptr;
};

}  // namespace zavora
