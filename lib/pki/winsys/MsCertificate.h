#pragma once
// A certificate as the certificate store services see it, with what is known
// of its private key: where it lives, the key handle once acquired, the
// exported key kept enciphered, and the key's provider context.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureData.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/winsys/SysServices.h"

namespace zavora {

class CryptoSP;
class LogBase;

// Where a certificate's private key lives.
struct KeyProviderInfo {
    StringBuffer cspName;           // UTF-8
    StringBuffer keyContainerName;  // UTF-8
    uint32_t providerType = 0;
    bool machineKeyset = false;  // stored flag 0x20
    bool silent = false;         // stored flag 0x40
    bool keyExchange = true;     // key spec bit 1

    void copyFrom(const KeyProviderInfo& other);
};

// Owns one certificate context (and, once acquired, a key handle and a
// provider context). No lock: the owner serialises calls.
class MsCertificate : public ZavoraObject {
public:
    ~MsCertificate() override;
    MsCertificate(const MsCertificate&) = delete;
    MsCertificate& operator=(const MsCertificate&) = delete;

    static MsCertificate* createNew();

    // Takes the context (a duplicate when `duplicate` is set), freeing a
    // different one held before, and fills the names and usage flags.
    bool initializeCert(winsys::SysCertContext* ctx, bool duplicate, LogBase& log);

    bool getIssuerDN(XString& out, LogBase& log);
    bool getSubjectDN(XString& out, LogBase& log);
    // The context's DER replaces the output; messages only with a log.
    bool getDer(DataBuffer& out, LogBase* log);
    winsys::SysCertContext* context() const { return m_ctx; }

    // ---- Key location ----
    bool getKeyProviderInfo(LogBase& log);
    KeyProviderInfo& getKeyProviderInfoRef();
    bool getCspName(StringBuffer& out, LogBase& log);
    bool getKeyContainerName(StringBuffer& out, LogBase& log);
    bool isSilent(bool& out, LogBase& log);
    // Sets the context's key provider information from the record and reads
    // it back.
    bool linkPrivateKey(const KeyProviderInfo& info, LogBase& log);

    // ---- Private key ----
    bool msHasPrivateKey(bool silent, LogBase& log);
    uintptr_t msCapiAcquireCertPrivateKey(uint32_t& keySpec, LogBase& log);
    uintptr_t msCngAcquireCertPrivateKey(uint32_t& keySpec, LogBase& log);
    bool msCertGetPrivateKeyAsDER(bool skipAccess, DataBuffer& der, bool& notExportable,
                                  LogBase& log);
    // The provider context of the key's container, acquired on the first
    // request that succeeds and kept.
    CryptoSP* getCryptoSP(bool verifyContext, LogBase& log);

    // The smart-card PIN last handed to the key's provider (the signing
    // operations compare and record it).
    XString& lastSmartCardPin() { return m_lastPin; }

    // What the last export attempt found (tests and the owner read these).
    bool exportTried() const { return m_exportTried; }
    bool exportImpossible() const { return m_exportImpossible; }

    // The cached texts and flags filled at initialisation.
    XString m_issuerDN;
    XString m_subjectDN;
    XString m_emailAddress;
    bool m_kuDigitalSignature = false;
    bool m_kuNonRepudiation = false;
    bool m_kuKeyEncipherment = false;
    bool m_kuDataEncipherment = false;
    bool m_kuCertSigning = false;
    bool m_kuCrlSigning = false;
    bool m_hasEku = false;
    bool m_ekuEmailProtection = false;
    bool m_ekuServerAuth = false;
    bool m_ekuClientAuth = false;
    bool m_ekuCodeSigning = false;
    bool m_ekuTimeStamping = false;

private:
    MsCertificate() = default;
    void readKeyUsage();
    // Keeps a handle returned by the existence check or the export path.
    void keepCheckedHandle(uintptr_t handle, uint32_t keySpec, bool callerFrees, LogBase& log);
    void releaseKeyHandle();
    uintptr_t acquireForSigning(bool cng, uint32_t& keySpec, LogBase& log);

    winsys::SysCertContext* m_ctx = nullptr;
    uintptr_t m_keyHandle = 0;
    bool m_acquiredByCheck = false;
    bool m_callerFrees = false;
    bool m_cngKey = false;
    uint32_t m_keySpec = 0;
    XString m_lastPin;
    bool m_exportTried = false;
    bool m_exportImpossible = false;
    zvSecureData m_exportedKey;
    DataBuffer m_exportedKeyKey;
    bool m_providerInfoRead = false;
    bool m_providerInfoMissing = false;
    KeyProviderInfo m_keyProviderInfo;
    CryptoSP* m_cryptoSP = nullptr;
};

// Creates the context from DER and an object over it; links the key record
// when one is given. Null on failure.
MsCertificate* msCert_createFromDer(const uint8_t* der, uint32_t length,
                                    const KeyProviderInfo* keyInfo, LogBase& log);

// The issuer or subject as X.500 text with the first ", S=" made ", ST=".
bool msCertIssuerDnText(winsys::SysCertContext* ctx, LogBase& log, XString& out);
// The same for a Name blob (DER).
bool msNameBlobText(const DataBuffer& blob, LogBase& log, XString& out);
bool msCertSubjectDnText(winsys::SysCertContext* ctx, LogBase& log, XString& out);
// The serial number, most significant byte first, two lower-case hex digits
// a byte, into the cleared output.
void msCertSerialHex(winsys::SysCertContext* ctx, StringBuffer& out);
// Equal ignoring case, or the first text's leading "00" dropped.
bool serialHexEquals(const char* serial, const char* other);
// The subject key identifier and the authority key identifier's key id.
void msCertKeyIdentifier(winsys::SysCertContext* ctx, DataBuffer& ski, DataBuffer& aki);
void msCertEkuFlags(winsys::SysCertContext* ctx, bool& hasEku, bool& emailProtection);
// Now (UTC) outside NotBefore .. NotAfter, bounds inclusive; true without a
// context.
bool msCertIsExpired(winsys::SysCertContext* ctx);
bool msCertIsExpiredAt(winsys::SysCertContext* ctx, int64_t nowUtc);

}  // namespace zavora
