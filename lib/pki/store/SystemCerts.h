#pragma once
// The per-owner certificate repository: certificates held in memory, with
// the process-wide caches and the system certificate stores behind them.

#include <cstdint>
#include <set>
#include <string>

#include "core/base/RefCountedObject.h"
#include "pki/store/CertRepository.h"

namespace zavora {

class Certificate;
class CertificateStore;
class DataBuffer;
class LogBase;
class MsCertificate;
class XString;
class ZavoraX509;

// A reference-counted repository of parsed certificates (a CertRepository)
// reached through a SystemCertsHolder. When a certificate is not in it, the
// lookups ask the trusted-root and extra caches and then the system stores
// (MY, ADDRESSBOOK, CA and ROOT of the current user and of the local
// machine), and add what they find. The TLS channel adds the certificates a
// server sent, the X.509 loader the members of a PKCS #7 bundle.
//
// Trust: what is in the repository is never trusted for being there.
// isTrustAnchor answers from the ROOT stores only.
//
// The local machine's ROOT store (the system trust list) is not opened here:
// its searches go to the process-wide SystemRootSnapshot, read once and
// shared by every repository, and only the certificates found are parsed
// into this repository. (The serial-and-issuer search, which hands out the
// store's own certificate objects, still opens a private copy.)
//
// Lock: the object itself, held for the whole of every operation, taken
// before the repository's. The stores are opened on first need and kept until
// the object is destroyed; a store that cannot be opened is skipped and tried
// again at the next search. Returned certificates are borrowed from the
// repository (no new reference).
class SystemCerts : public RefCountedObject {
public:
    static constexpr uint32_t kMagic = 0x522b9cf2u;

    SystemCerts();
    ~SystemCerts() override;
    SystemCerts(const SystemCerts&) = delete;
    SystemCerts& operator=(const SystemCerts&) = delete;

    // A new empty repository with reference count 0; null when memory runs
    // out.
    static SystemCerts* createNew();

    bool addCertificate_2(Certificate* cert, LogBase& log);
    // Parses the DER and adds the certificate; false when either fails.
    bool addCertDer(const DataBuffer& der, LogBase& log);

    // The issuer whose subject DN is given (values form for the repository
    // and the caches, names form for the system stores); null when none.
    Certificate* findBySubjectDN(XString& dnValues, XString& dnNames, bool avoidKeyAccess,
                                 LogBase& log);
    // The certificate whose subject key identifier (base64) is given.
    Certificate* findBySubjectKeyId(const char* keyId, LogBase& log);

    // The same two lookups for the issuer of a certificate, with the issuer
    // Name (DER) it names: the system trust list is searched among its
    // certificates of that subject Name only (compared canonically, RFC 5280
    // 7.1), which it finds through its index without reading the rest, and,
    // for the DN lookup, as an equal Name rather than as text the subject
    // contains. The repository, the caches and the other stores are asked as
    // by the lookups above. For the certification path builder.
    Certificate* findIssuerBySubjectKeyId(const char* keyId, const DataBuffer& issuerName,
                                          LogBase& log);
    Certificate* findIssuerBySubjectDN(XString& dnValues, XString& dnNames,
                                       const DataBuffer& issuerName, bool avoidKeyAccess,
                                       LogBase& log);
    bool addFromTrustedRootsBySubjectDN(XString& dnValues, LogBase& log);
    // A cross-signed CA found by its identifier is swapped for the root of
    // the same identifier in the ROOT stores, when there is one.
    Certificate* checkReplaceCaCert(const char* keyId, Certificate* cert, LogBase& log);

    // ---- System store searches ----
    bool msAddBySubjectPart(const char* partName, XString& value, bool avoidKeyAccess,
                            LogBase& log);
    bool msFindCertBySubjectKeyId(bool rootOnly, const char* keyId, LogBase& log);
    // The caller owns the result.
    MsCertificate* msFindMsCertBySerialAndIssuerCN(const char* serialHex, const char* issuerCN,
                                                   LogBase& log);
    bool msAddCert(MsCertificate* msCert, bool avoidKeyAccess, XString& subjectDnValues,
                   XString& subjectDnNames, LogBase& log);

    // True when the current-user or local-machine ROOT store holds a
    // certificate with the same subject Name (DER) and the same
    // SubjectPublicKeyInfo: the stored root itself, or a copy of it signed by
    // another issuer. The current user's subject-and-key index is built once,
    // when the store is first asked; the local machine's is the shared
    // snapshot's.
    bool isTrustAnchor(ZavoraX509& cert, LogBase& log);

    CertRepository& repository() { return m_repository; }
    bool isValidSystemCerts() const { return m_magic == kMagic; }

private:
    enum Store {
        kCurrentUserMy,
        kLocalMachineMy,
        kLocalMachineAddressBook,
        kCurrentUserAddressBook,
        kLocalMachineCa,
        kCurrentUserCa,
        kLocalMachineRoot,
        kCurrentUserRoot,
        kNumStores
    };
    CertificateStore* openStore(Store which, LogBase& log);
    // The anchor index of the current user's ROOT store, built on first use;
    // null when the store cannot be opened.
    const std::set<std::string>* userAnchorIndex(LogBase& log);
    // Parses the DER and adds the certificate; false when either fails.
    bool addDerBytes(const uint8_t* der, uint32_t len, LogBase& log);
    // The bodies of the lookups, with the issuer Name (null: none) that
    // narrows the search of the system trust list.
    Certificate* findBySubjectDNIn(XString& dnValues, XString& dnNames, const DataBuffer* name,
                                   bool avoidKeyAccess, LogBase& log);
    Certificate* findBySubjectKeyIdIn(const char* keyId, const DataBuffer* name, LogBase& log);
    bool msAddBySubjectPartIn(const char* partName, XString& value, const DataBuffer* name,
                              bool avoidKeyAccess, LogBase& log);
    bool msFindCertBySubjectKeyIdIn(bool rootOnly, const char* keyId, const DataBuffer* name,
                                    LogBase& log);
    // checkReplaceCaCert; byName: the ROOT stores searched among the
    // certificates of the CA's subject Name.
    Certificate* checkReplaceCaCertIn(const char* keyId, Certificate* cert, bool byName,
                                      LogBase& log);

    uint32_t m_magic = kMagic;
    CertRepository m_repository;
    CertificateStore* m_stores[kNumStores] = {};
    std::set<std::string> m_userAnchors;
    bool m_userAnchorsBuilt = false;
};

// Whether the lookups by subject DN and key identifier go on to the system
// stores (process-wide; on by default, nothing in the library changes it).
bool systemStoreLookupsEnabled();

}  // namespace zavora
