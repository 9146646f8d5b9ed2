#pragma once
// The in-memory certificate repository: parsed certificates under four hash
// indexes.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/containers/ExtPtrArraySb.h"

namespace zavora {

class Certificate;
class LogBase;
class XString;
class _zvHashMap;

// Indexes (400 buckets each, made together on the first add or lookup):
//   subject:     subject DN (values form) -> issuer:serial key
//   issuer:      issuer:serial key -> issuer DN (values form), for
//                certificates that are not self-issued
//   e-mail:      subject e-mail address (and its lower-cased form) -> key
//   certificate: issuer:serial key -> CertificateHolder, and
//                "SubjectKeyId:" + identifier (base64) -> CertificateHolder
// The issuer:serial key is the serial in hex, ":", then the issuer CN (the
// subject CN for a self-issued certificate), or the DN values text when
// there is no CN.
//
// Lock: the repository itself (re-entrant); the SystemCerts that owns it
// takes its own lock first. Lookups return certificates borrowed from the
// index (no new reference).
class CertRepository : public ZavoraCritSec {
public:
    static constexpr uint32_t kMagic = 0x66890affu;

    CertRepository();
    ~CertRepository() override;
    CertRepository(const CertRepository&) = delete;
    CertRepository& operator=(const CertRepository&) = delete;

    bool addCertificate_3(Certificate* cert, LogBase& log);
    bool createHashMaps();
    // With a "00" retry: a key that begins with "00" is looked up again
    // without it.
    Certificate* findByIssuerSerialKey(const char* key, LogBase& log);
    Certificate* findBySubjectDNKey(const char* subjectDnValues, LogBase& log);
    Certificate* crpFindBySubjectKeyId(const char* keyId, LogBase& log);

    // One issuer:serial key per successful add (tests read it).
    ExtPtrArraySb m_keys;

private:
    // The holder stored under the key, with the "00" retry.
    class CertificateHolder* holderByKey(const char* key);

    uint32_t m_magic = kMagic;
    _zvHashMap* m_subjects = nullptr;
    _zvHashMap* m_issuers = nullptr;
    _zvHashMap* m_emails = nullptr;
    _zvHashMap* m_certs = nullptr;
};

// The issuer:serial key of the certificate into the cleared output. The
// subject DN values text is the caller's (used for a self-issued certificate
// without a CN).
bool constructSerialIssuerHashKey(CertRepository* repository, Certificate* cert,
                                  XString& subjectDnValues, XString& key, LogBase& log);

}  // namespace zavora
