#pragma once
// The certificate store and certificate context services the Windows-facing
// code calls, provided here from the system trust list and our own parsers.
// Each call returns 0 (or null) on failure and leaves its error code in the
// calling thread's last error (sysGetLastError).

#include <cstdint>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"

namespace zavora {

class LogBase;
class ZavoraX509;

namespace winsys {

// ---- Error codes ----
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrMoreData = 234;
constexpr uint32_t kErrNoMoreItems = 259;
constexpr uint32_t kNteBadData = 0x80090005;
constexpr uint32_t kNteBadKeyState = 0x8009000B;
constexpr uint32_t kNteNoKey = 0x8009000D;
constexpr uint32_t kNteBadKeyset = 0x80090016;
constexpr uint32_t kNteKeysetNotDef = 0x80090019;
constexpr uint32_t kNteSilentContext = 0x80090022;
constexpr uint32_t kCryptNotFound = 0x80092004;
constexpr uint32_t kCryptNoKeyProperty = 0x8009200B;
constexpr uint32_t kCryptAsn1BadTag = 0x8009310B;

// The calling thread's last error.
uint32_t sysGetLastError();
void sysSetLastError(uint32_t code);
// "WindowsError" (the code's text) and "WindowsErrorCode" (hex) of the
// calling thread's last error.
void logSysLastError(LogBase& log);

// ---- Settings ----
// The PEM file or folder of PEM files that the current user's ROOT store
// shows; empty (the default) leaves that store empty. Process-wide.
void setCurrentUserRootPath(const char* pathUtf8);
std::string getCurrentUserRootPath();

// ---- Certificate contexts ----
constexpr uint32_t kX509Asn1Encoding = 0x10001;
constexpr uint32_t kPropKeyProvInfo = 2;

// One extension as the certificate carries it.
struct SysCertExtension {
    std::string oid;
    bool critical = false;
    std::string value;  // the extnValue content bytes
};

// Where a certificate's private key lives (the key provider information
// property).
struct SysKeyProvInfo {
    std::u16string containerName;
    std::u16string providerName;
    uint32_t providerType = 0;
    uint32_t flags = 0;
    uint32_t keySpec = 0;
};

struct SysPropertyBag;

// A certificate context: the DER, the certificate parsed once, the fields the
// callers read directly and a bag of properties. Shared by reference count
// (CertDuplicateCertificateContext / CertFreeCertificateContext).
struct SysCertContext {
    uint32_t encoding = kX509Asn1Encoding;
    DataBuffer der;
    // Serial number content bytes, least significant first.
    DataBuffer serialLe;
    // DER of the issuer and subject Names.
    DataBuffer issuerBlob;
    DataBuffer subjectBlob;
    // Validity as seconds since 1970 (UTC).
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    std::vector<SysCertExtension> extensions;
    // The parsed certificate (one reference held by the context).
    ZavoraX509* cert = nullptr;

    int32_t refCount = 1;
    SysPropertyBag* props = nullptr;
};

SysCertContext* CertCreateCertificateContext(uint32_t encoding, const uint8_t* bytes,
                                             uint32_t length);
SysCertContext* CertDuplicateCertificateContext(SysCertContext* ctx);
bool CertFreeCertificateContext(SysCertContext* ctx);
// Property 2 reads and writes a SysKeyProvInfo (size: sizeof(SysKeyProvInfo));
// other properties are bytes. With data null, size receives the size needed;
// a size too small fails with 234 (size set to the size needed).
bool CertGetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, void* data,
                                       uint32_t* size);
// data null removes the property. For property 2 data is a SysKeyProvInfo.
bool CertSetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, uint32_t flags,
                                       const void* data);

// ---- Stores ----
constexpr uint32_t kStoreProvSystemW = 10;
constexpr uint32_t kSystemStoreCurrentUser = 0x10000;
constexpr uint32_t kSystemStoreLocalMachine = 0x20000;
constexpr uint32_t kStoreReadOnlyFlag = 0x8000;
constexpr uint32_t kCloseStoreCheckFlag = 2;

struct SysCertStore;

// Where the local machine's ROOT store is read from: the file (SSL_CERT_FILE,
// else the system bundle when it exists; empty when neither) and the folders
// (those of SSL_CERT_DIR, a colon-separated list; else the system's
// certificate folder when no file was named or found). The store holds the
// certificates of the file, then of each folder's files in name order, each
// once.
void systemTrustSources(std::string& file, std::vector<std::string>& folders);
// What the settings name as the sources of trust, as one text for comparing:
// SSL_CERT_FILE and SSL_CERT_DIR as they are set (not what they resolve to;
// no file is read) and the current user's ROOT path. Another file named, or
// a variable set or removed, gives another text.
void trustSourceNames(std::string& out);
// Every CERTIFICATE block of PEM text, as DER, in order.
void pemCertificates(const DataBuffer& text, std::vector<std::string>& out);

// Opens the system store named (case ignored) "MY", "CA", "ROOT" or
// "ADDRESSBOOK" of the location in the flags. The local machine's ROOT is the
// system trust list, the current user's ROOT the configured path; every other
// store is empty. Other providers, locations or names fail with 2.
SysCertStore* CertOpenStore(uint32_t provider, uint32_t encoding, uintptr_t provHandle,
                            uint32_t flags, const char16_t* storeName);
bool CertCloseStore(SysCertStore* store, uint32_t flags);
// The context after `previous` (frees `previous`), or the first one with
// previous null; null at the end (last error 0x80092004).
SysCertContext* CertEnumCertificatesInStore(SysCertStore* store, SysCertContext* previous);

// The Name blob as X.500 text (string type 3): RDNs in certificate order,
// ", " between them, the keys CN, O, OU, L, S, C, E ..., a value holding a
// comma between double quotes. Output and length count UTF-16 units with the
// terminator; with output null the length needed is returned. 0 on failure.
uint32_t CertNameToStrW(uint32_t encoding, const DataBuffer& nameBlob, uint32_t strType,
                        char16_t* out, uint32_t outSize);

// An extension value decoded: the key identifier (2.5.29.14, .35), the key
// usage bits (2.5.29.15), the rfc822 names (2.5.29.17) or the purposes
// (2.5.29.37).
struct SysDecodedExtension {
    std::string bytes;
    std::vector<std::string> items;
};

// Decodes an extension value of one of the OIDs above. With out null, size
// receives 1 when the value decodes. Other OIDs and bad values fail with
// 0x8009310B.
bool CryptDecodeObject(uint32_t encoding, const char* structType, const uint8_t* bytes,
                       uint32_t length, uint32_t flags, SysDecodedExtension* out, uint32_t* size);

// No certificate store here holds a private key: always fails with
// 0x8009200B (or the code a test set with testHookPrivateKeyAcquire).
bool CryptAcquireCertificatePrivateKey(SysCertContext* ctx, uint32_t flags, void* reserved,
                                       uintptr_t* keyHandle, uint32_t* keySpec, bool* callerFrees);

// Tests only: the code CryptAcquireCertificatePrivateKey fails with from now
// on (0 puts 0x8009200B back), and how often it was called in the process.
void testHookPrivateKeyAcquire(uint32_t failureCode);
uint32_t privateKeyAcquireCalls();

}  // namespace winsys
}  // namespace zavora
