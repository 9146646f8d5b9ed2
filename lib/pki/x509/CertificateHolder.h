#pragma once
// The owning slot through which lists hold a Certificate.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class Certificate;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class MsCertificate;
class StringBuffer;
class SystemCerts;
class ZavoraX509;
struct KeyProviderInfo;

// Holds one reference on a Certificate, or keeps the certificate unparsed
// (PEM text, with a reference on the repository that receives the members of
// a PKCS #7 bundle, or DER) until first access. At most one of the three is
// set. A holder whose pending data does not parse stays empty: every access
// then answers null without parsing again. No lock: the owner of a list of
// holders calls them under its own lock.
class CertificateHolder : public NonRefCountedObj {
public:
    static constexpr uint32_t kMagic = 0xff56a1cdu;

    CertificateHolder() = default;
    ~CertificateHolder() override;
    CertificateHolder(const CertificateHolder&) = delete;
    CertificateHolder& operator=(const CertificateHolder&) = delete;

    // A holder taking a reference on the certificate (an empty holder for a
    // certificate without its magic); null for null input.
    static CertificateHolder* createFromCert(Certificate* cert);
    // With a record: parsed at once (null on failure). Without one: the DER
    // is kept and parsed on first access.
    static CertificateHolder* createFromDer(const uint8_t* bytes, uint32_t length,
                                            const KeyProviderInfo* keyInfo, LogBase& log);
    static CertificateHolder* createFromPemDeferred(const char* text, uint32_t length,
                                                    SystemCerts* repository);
    static CertificateHolder* createFromX509(ZavoraX509* x509);
    static CertificateHolder* createFromMsCert(MsCertificate* msCert, bool avoidKeyAccess,
                                               LogBase& log);

    // The certificate, parsed from the pending data on first access.
    Certificate* getCertPtr(LogBase& log);
    static Certificate* getNthCert(const ExtPtrArray& holders, int32_t index, LogBase& log);
    // Null, the held certificate or one without its magic: nothing.
    // Otherwise the pending data goes and the held reference moves.
    void setCert(Certificate* cert);
    void clearPending();

    bool isValidHolder() const { return m_magic == kMagic; }

private:
    Certificate* m_cert = nullptr;
    StringBuffer* m_pendingPem = nullptr;
    DataBuffer* m_pendingDer = nullptr;
    SystemCerts* m_repository = nullptr;
    uint32_t m_magic = kMagic;
};

}  // namespace zavora
