/*
 * Reads a Windows certificate context into text and flags, and locates, opens and exports the
 * private key that belongs to it. msCert_createFromDer or initializeCert gives an object its
 * context; the key methods then rely on the context's provider-info property, which
 * getKeyProviderInfo reads and caches and linkPrivateKey replaces. One key handle is shared by the
 * existence check, signing and export, and the way it was acquired decides whether signing may
 * reuse it. A successfully exported key is kept enciphered to answer later export calls, and a
 * refusal to export is remembered too. Several free functions work on a bare context and use the
 * same extension walk as the object.
 */
#include "pki/winsys/MsCertificate.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "pki/winsys/CryptoSP.h"
#include "pki/winsys/KeyBlobs.h"
#include "pki/winsys/RuntimeBinding.h"

namespace zavora {

using namespace winsys;

namespace {

// The key spec that marks a handle as a CNG key rather than a CryptoAPI provider context. It
// decides how the handle is released and which export path is taken.
constexpr uint32_t kCngKeySpec = 0xFFFFFFFF;
// The kAcquire values are bits that are or-ed together: a silent check that prefers CNG passes 0x4
// | 0x40 | 0x20000 = 0x20044.
constexpr uint32_t kAcquireCompareKey = 0x4;
constexpr uint32_t kAcquireSilent = 0x40;
constexpr uint32_t kAcquireAllowNcrypt = 0x10000;
constexpr uint32_t kAcquirePreferNcrypt = 0x20000;
constexpr uint32_t kAcquireOnlyNcrypt = 0x40000;
constexpr uint32_t kNteBadProvType = 0x80090014;

// Calls fn with each extension of the context that decodes.
template <typename Fn>
void forEachDecodedExtension(SysCertContext* ctx, Fn fn) {
    if (ctx == nullptr) {
        return;
    }
    // An extension that cannot be decoded is expected here and is skipped, so its errors go to a
    // log that discards them.
    LogNull quiet;
    for (const SysCertExtension& x : ctx->extensions) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(x.value.data());
        uint32_t n = static_cast<uint32_t>(x.value.size());
        uint32_t size = 0;
        // The first call has no output and only asks for the size, which also shows whether the
        // extension decodes at all. The second call fills a fresh structure, so nothing carries
        // over from one extension to the next.
        if (!dynCryptDecodeObject(kX509Asn1Encoding, x.oid.c_str(), p, n, 0, nullptr, &size,
                                  quiet)) {
            continue;
        }
        SysDecodedExtension d;
        if (dynCryptDecodeObject(kX509Asn1Encoding, x.oid.c_str(), p, n, 0, &d, &size, quiet)) {
            fn(x.oid, d);
        }
    }
}

bool dnText(SysCertContext* ctx, bool issuer, LogBase& log, XString& out) {
    // Cleared before the null check, so a false return leaves no old name in the output.
    out.clear();
    if (ctx == nullptr) {
        return false;
    }
    return msNameBlobText(issuer ? ctx->issuerBlob : ctx->subjectBlob, log, out);
}

}  // namespace

bool msNameBlobText(const DataBuffer& blob, LogBase& log, XString& out) {
    out.clear();
    // Format 3 is the X.500 string form. The returned count includes the terminating null, so a
    // count of 0 or 1 means there is no text; that still returns true, with an empty output.
    uint32_t n = dynCertNameToStrW(kX509Asn1Encoding, blob, 3, nullptr, 0, log);
    if (n < 2) {
        return true;
    }
    // One unit more than the reported count, all zero, so w.c_str() ends properly whatever the
    // second call writes within its limit.
    std::u16string w(n + 1, u'\0');
    uint32_t got = dynCertNameToStrW(kX509Asn1Encoding, blob, 3, w.data(), n + 1, log);
    if (got > 1) {
        (void)out.appendUtf16(w.c_str());
    }
    (void)out.replaceFirstUtf8(", S=", ", ST=", false);
    return true;
}

namespace {

std::u16string toU16(const StringBuffer& utf8) {
    XString x;
    (void)x.appendUtf8(utf8.getString());
    const char16_t* w = x.getUtf16();
    return w != nullptr ? std::u16string(w) : std::u16string();
}

void appendU16AsUtf8(const std::u16string& w, StringBuffer& out) {
    XString x;
    (void)x.appendUtf16(w.c_str());
    (void)out.append(x.getUtf8());
}

const char* keySpecName(uint32_t spec) {
    switch (spec) {
        case 1:
            return "AT_KEYEXCHANGE";
        case 2:
            return "AT_SIGNATURE";
        case kCngKeySpec:
            return "CERT_NCRYPT_KEY_SPEC";
        default:
            // Null tells keepCheckedHandle to log the number instead of a name.
            return nullptr;
    }
}

}  // namespace

// The texts are cleared before they are read from the other record, so that record must be a
// different object.
void KeyProviderInfo::copyFrom(const KeyProviderInfo& other) {
    cspName.clear();
    (void)cspName.append(other.cspName.getString());
    keyContainerName.clear();
    (void)keyContainerName.append(other.keyContainerName.getString());
    providerType = other.providerType;
    machineKeyset = other.machineKeyset;
    silent = other.silent;
    keyExchange = other.keyExchange;
}

// ---------------------------------------------------------------------------
// Free-standing context readers

bool msCertIssuerDnText(SysCertContext* ctx, LogBase& log, XString& out) {
    return dnText(ctx, true, log, out);
}

bool msCertSubjectDnText(SysCertContext* ctx, LogBase& log, XString& out) {
    return dnText(ctx, false, log, out);
}

// The context holds the serial least significant byte first, so the bytes are written from the
// last to the first: 34 12 becomes "1234". The index counts from the size down to 1 and reads p[i
// - 1], so an empty serial gives empty text and the unsigned counter never wraps. A null context
// also leaves the output empty.
void msCertSerialHex(SysCertContext* ctx, StringBuffer& out) {
    out.clear();
    if (ctx == nullptr) {
        return;
    }
    const uint8_t* p = ctx->serialLe.getData();
    for (uint32_t i = ctx->serialLe.getSize(); i > 0; --i) {
        (void)out.appendHex(p[i - 1], true, 2);
    }
}

// The test is one-sided: "00a1" matches "A1", but "A1" does not match "00a1". Only one leading
// "00" is dropped, and a null on either side is unequal, even to another null.
bool serialHexEquals(const char* serial, const char* other) {
    if (serial == nullptr || other == nullptr) {
        return false;
    }
    StringBuffer a(serial);
    if (a.equalsIgnoreCase(other)) {
        return true;
    }
    return strncmp(serial, "00", 2) == 0 && StringBuffer(serial + 2).equalsIgnoreCase(other);
}

// An output is replaced only when its extension is present and decodes. Otherwise it keeps what
// the caller passed in, so pass empty buffers if absence must be noticed.
void msCertKeyIdentifier(SysCertContext* ctx, DataBuffer& ski, DataBuffer& aki) {
    forEachDecodedExtension(ctx, [&](const std::string& oid, const SysDecodedExtension& d) {
        if (oid == "2.5.29.14") {
            ski.clear();
            (void)ski.append(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
        } else if (oid == "2.5.29.35") {
            aki.clear();
            (void)aki.append(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
        }
    });
}

// Both flags are reset first, so a null context or a certificate without the extension gives false
// for both. hasEku lets the caller tell a certificate with no purpose list from one whose list
// leaves out e-mail protection.
void msCertEkuFlags(SysCertContext* ctx, bool& hasEku, bool& emailProtection) {
    hasEku = false;
    emailProtection = false;
    forEachDecodedExtension(ctx, [&](const std::string& oid, const SysDecodedExtension& d) {
        if (oid != "2.5.29.37") {
            return;
        }
        hasEku = true;
        for (const std::string& purpose : d.items) {
            emailProtection = emailProtection || purpose == "1.3.6.1.5.5.7.3.4";
        }
    });
}

// A certificate that is not yet valid counts as expired too. With bounds 100 and 200, the times 99
// and 201 give true, while 100 and 200 give false.
bool msCertIsExpiredAt(SysCertContext* ctx, int64_t nowUtc) {
    return ctx == nullptr || nowUtc < ctx->notBefore || nowUtc > ctx->notAfter;
}

bool msCertIsExpired(SysCertContext* ctx) {
    return msCertIsExpiredAt(ctx, static_cast<int64_t>(std::time(nullptr)));
}

// ---------------------------------------------------------------------------
// The object

MsCertificate* MsCertificate::createNew() { return new (std::nothrow) MsCertificate(); }

// The key handle goes before the context, because a handle the caller does not free belongs to the
// context and must not outlive it here. The provider object is owned as well, so pointers handed
// out by getCryptoSP end with this object.
MsCertificate::~MsCertificate() {
    if (m_cryptoSP != nullptr) {
        ZavoraObject::deleteObject(m_cryptoSP);
        m_cryptoSP = nullptr;
    }
    releaseKeyHandle();
    LogNull quiet;
    (void)dynCertFreeCertificateContext(m_ctx, quiet);
    m_exportedKey.secureClear();
}

MsCertificate* msCert_createFromDer(const uint8_t* der, uint32_t length,
                                    const KeyProviderInfo* keyInfo, LogBase& log) {
    if (log.m_verboseLogging) {
        log.logInfo("Creating MS cert context...");
    }
    SysCertContext* ctx = dynCertCreateCertificateContext(kX509Asn1Encoding, der, length, log);
    if (ctx == nullptr) {
        log.logError("Microsoft CertCreateCertificateContext function failed.");
        logSysLastError(log);
        return nullptr;
    }
    MsCertificate* cert = MsCertificate::createNew();
    // No object has taken the context yet, so it has to be freed here or it would leak.
    if (cert == nullptr) {
        (void)dynCertFreeCertificateContext(ctx, log);
        return nullptr;
    }
    (void)cert->initializeCert(ctx, false, log);
    // A failed link does not fail the creation: the certificate is still returned, and only the
    // log tells of it.
    if (keyInfo != nullptr) {
        (void)cert->linkPrivateKey(*keyInfo, log);
    }
    return cert;
}

// With duplicate false the object takes over the caller's reference and frees it later; with
// duplicate true the caller keeps its own. If the duplication fails, the context becomes null,
// both names are left empty and the result is false.
bool MsCertificate::initializeCert(SysCertContext* ctx, bool duplicate, LogBase& log) {
    LogContextExitor lc(log, "initializeCert");
    // Handing in the context already held must not free it, since it is about to be used again.
    if (m_ctx != nullptr && m_ctx != ctx) {
        (void)dynCertFreeCertificateContext(m_ctx, log);
    }
    m_ctx = duplicate ? dynCertDuplicateCertificateContext(ctx, log) : ctx;
    (void)msCertIssuerDnText(m_ctx, log, m_issuerDN);
    (void)msCertSubjectDnText(m_ctx, log, m_subjectDN);
    readKeyUsage();
    log.logInfo("MsCertificate.initializeCert finished.");
    return m_ctx != nullptr;
}

void MsCertificate::readKeyUsage() {
    forEachDecodedExtension(m_ctx, [&](const std::string& oid, const SysDecodedExtension& d) {
        if (oid == "2.5.29.15" && !d.bytes.empty()) {
            // Key usage is a bit string whose first bit is the highest of the byte. For example,
            // 0xA0 is 0x80 | 0x20, digital signature and key encipherment, and 0x06 is certificate
            // and CRL signing.
            uint8_t b = static_cast<uint8_t>(d.bytes[0]);
            m_kuDigitalSignature = (b & 0x80) != 0;
            m_kuNonRepudiation = (b & 0x40) != 0;
            m_kuKeyEncipherment = (b & 0x20) != 0;
            m_kuDataEncipherment = (b & 0x10) != 0;
            m_kuCertSigning = (b & 0x04) != 0;
            m_kuCrlSigning = (b & 0x02) != 0;
        } else if (oid == "2.5.29.17") {
            for (const std::string& email : d.items) {
                // Each entry replaces the one before, so with several addresses the last one is
                // kept.
                m_emailAddress.clear();
                (void)m_emailAddress.appendUtf8(email.c_str());
            }
        } else if (oid == "2.5.29.37") {
            m_hasEku = true;
            for (const std::string& p : d.items) {
                m_ekuEmailProtection = m_ekuEmailProtection || p == "1.3.6.1.5.5.7.3.4";
                m_ekuServerAuth = m_ekuServerAuth || p == "1.3.6.1.5.5.7.3.1";
                m_ekuClientAuth = m_ekuClientAuth || p == "1.3.6.1.5.5.7.3.2";
                m_ekuCodeSigning = m_ekuCodeSigning || p == "1.3.6.1.5.5.7.3.3";
                m_ekuTimeStamping = m_ekuTimeStamping || p == "1.3.6.1.5.5.7.3.8";
            }
        }
    });
}

bool MsCertificate::getIssuerDN(XString& out, LogBase& /*log*/) {
    out.clear();
    return out.appendX(m_issuerDN);
}

bool MsCertificate::getSubjectDN(XString& out, LogBase& /*log*/) {
    out.clear();
    return out.appendX(m_subjectDN);
}

// The output is cleared only after both checks pass, so a failed call leaves the caller's buffer
// as it was.
bool MsCertificate::getDer(DataBuffer& out, LogBase* log) {
    if (m_ctx == nullptr) {
        if (log != nullptr) {
            log->logError("Failed to get DER encoded certificate: no cert context found");
        }
        return false;
    }
    if (m_ctx->der.getSize() == 0) {
        if (log != nullptr) {
            log->logError(
                "Failed to get DER encoded certificate: no encoded data found within cert "
                "context");
        }
        return false;
    }
    out.clear();
    return out.append(m_ctx->der.getData(), m_ctx->der.getSize());
}

// ---------------------------------------------------------------------------
// Key location

bool MsCertificate::getKeyProviderInfo(LogBase& log) {
    // Success and failure are both remembered, so the property is not queried again until
    // linkPrivateKey resets the two flags. A null context also fails, but without setting the
    // missing flag.
    if (m_providerInfoRead) {
        return true;
    }
    if (m_providerInfoMissing || m_ctx == nullptr) {
        if (log.m_verboseLogging) {
            log.logInfo("No key provider info is available.");
        }
        return false;
    }
    LogContextExitor lc(log, "getKeyProviderInfo");
    uint32_t size = 0;
    if (!dynCertGetCertificateContextProperty(m_ctx, kPropKeyProvInfo, nullptr, &size, log)) {
        logSysLastError(log);
        log.logError("CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID failed.");
        m_providerInfoMissing = true;
        return false;
    }
    SysKeyProvInfo info;
    // The size from the first call must match the structure exactly, because the second call
    // writes into info.
    if (size != sizeof(info) ||
        !dynCertGetCertificateContextProperty(m_ctx, kPropKeyProvInfo, &info, &size, log)) {
        logSysLastError(log);
        log.logError("CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID (2) failed.");
        m_providerInfoMissing = true;
        return false;
    }
    m_keyProviderInfo.keyContainerName.clear();
    m_keyProviderInfo.cspName.clear();
    appendU16AsUtf8(info.containerName, m_keyProviderInfo.keyContainerName);
    appendU16AsUtf8(info.providerName, m_keyProviderInfo.cspName);
    m_keyProviderInfo.providerType = info.providerType;
    m_keyProviderInfo.machineKeyset = (info.flags & 0x20) != 0;
    m_keyProviderInfo.silent = (info.flags & 0x40) != 0;
    // Key spec 1 is a key-exchange key and 2 a signature key, so testing the low bit gives true
    // for 1 and false for 2.
    m_keyProviderInfo.keyExchange = (info.keySpec & 1) != 0;
    if (log.m_verboseLogging) {
        (void)log.logDataSb("keyContainerName", m_keyProviderInfo.keyContainerName);
        (void)log.logDataSb("cspName", m_keyProviderInfo.cspName);
        (void)log.logDataHex32("dwFlags", info.flags);
        (void)log.logDataHex32("dwKeySpec", info.keySpec);
        (void)log.logDataLong("forKeyExchange", static_cast<int32_t>(info.keySpec & 1));
        (void)log.logDataLong("forSignature", static_cast<int32_t>(info.keySpec & 2));
        (void)log.logDataBool("silent", m_keyProviderInfo.silent);
    }
    m_providerInfoRead = true;
    return true;
}

// Returns the object's own record, not a copy, and a later read rewrites it in place. A failed
// read is not reported, so the fields may still hold their defaults; call getKeyProviderInfo when
// that matters.
KeyProviderInfo& MsCertificate::getKeyProviderInfoRef() {
    LogNull quiet;
    (void)getKeyProviderInfo(quiet);
    return m_keyProviderInfo;
}

bool MsCertificate::getCspName(StringBuffer& out, LogBase& log) {
    if (!getKeyProviderInfo(log)) {
        return false;
    }
    out.clear();
    return out.append(m_keyProviderInfo.cspName.getString());
}

bool MsCertificate::getKeyContainerName(StringBuffer& out, LogBase& log) {
    if (!getKeyProviderInfo(log)) {
        return false;
    }
    out.clear();
    return out.append(m_keyProviderInfo.keyContainerName.getString());
}

bool MsCertificate::isSilent(bool& out, LogBase& log) {
    if (!getKeyProviderInfo(log)) {
        return false;
    }
    out = m_keyProviderInfo.silent;
    return true;
}

bool MsCertificate::linkPrivateKey(const KeyProviderInfo& record, LogBase& log) {
    if (log.m_verboseLogging) {
        log.logInfo("Linking private key...");
    }
    if (m_ctx == nullptr) {
        log.logError("No certificate context exists.");
        return false;
    }
    // The record is copied into info before m_keyProviderInfo is rewritten by the read at the end,
    // so the reference from getKeyProviderInfoRef can be passed in.
    SysKeyProvInfo info;
    info.containerName = toU16(record.keyContainerName);
    info.providerName = toU16(record.cspName);
    info.providerType = 1;
    info.flags = record.machineKeyset ? 0x20 : 0;
    info.keySpec = record.keyExchange ? 1 : 2;
    if (!dynCertSetCertificateContextProperty(m_ctx, kPropKeyProvInfo, 0, &info, log)) {
        // The error code is taken before any logging, so that a later call cannot replace it.
        uint32_t code = sysGetLastError();
        logSysLastError(log);
        log.logError("Failed to link private key.");
        (void)log.logDataHex32("LastError", code);
        return false;
    }
    // Read what the context now says.
    m_providerInfoRead = false;
    // Without this reset, a failed read from before the link would make getKeyProviderInfo give up
    // without looking at the new property.
    m_providerInfoMissing = false;
    return getKeyProviderInfo(log);
}

// ---------------------------------------------------------------------------
// Private key

void MsCertificate::releaseKeyHandle() {
    // A handle that is not ours to free is only forgotten. A CNG key and a CryptoAPI provider
    // context need different release calls, which is why m_cngKey is kept beside the handle.
    if (m_keyHandle != 0 && m_callerFrees) {
        if (m_cngKey) {
            ncryptFreeObject(m_keyHandle);
        } else {
            (void)CryptReleaseContext(m_keyHandle, 0);
        }
    }
    m_keyHandle = 0;
    m_acquiredByCheck = false;
    m_callerFrees = false;
    m_cngKey = false;
}

// Overwrites the handle fields without releasing anything, so callers must hold no handle; both of
// them reach this only while m_keyHandle is 0. Setting m_acquiredByCheck makes acquireForSigning
// open a handle of its own later.
void MsCertificate::keepCheckedHandle(uintptr_t handle, uint32_t keySpec, bool callerFrees,
                                      LogBase& log) {
    m_keyHandle = handle;
    m_acquiredByCheck = true;
    m_callerFrees = callerFrees;
    m_keySpec = keySpec;
    m_cngKey = keySpec == kCngKeySpec;
    if (log.m_verboseLogging) {
        log.logInfo("Acquired cert private key.");
        const char* name = keySpecName(keySpec);
        if (name != nullptr) {
            (void)log.logData("keySpec", name);
        } else {
            (void)log.logDataUint32("keySpec", keySpec);
        }
    }
}

// True does not promise an open handle: an earlier exported key, a provider that would need to
// show a dialog, or recorded provider info can each be enough. Callers that need a handle must go
// through the acquire methods.
bool MsCertificate::msHasPrivateKey(bool silent, LogBase& log) {
    LogContextExitor lc(log, "msHasPrivateKey");
    if (!m_exportedKey.isEmpty() || m_keyHandle != 0) {
        return true;
    }
    if (!bindCryptAcquireCertificatePrivateKey(log)) {
        log.logError("Unable to acquire private key function.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Checking for private key via Crypto API...");
        (void)log.logData("subjectDN", m_subjectDN.getUtf8());
        (void)log.logDataSb("keyContainerName", m_keyProviderInfo.keyContainerName);
        (void)log.logDataSb("cspName", m_keyProviderInfo.cspName);
    }
    bool cng = loadNcrypt(log);
    uint32_t flags =
        kAcquireCompareKey | (silent ? kAcquireSilent : 0) | (cng ? kAcquirePreferNcrypt : 0);
    uint32_t retryFlags = kAcquireAllowNcrypt | kAcquireCompareKey | (silent ? kAcquireSilent : 0);
    uintptr_t handle = 0;
    uint32_t keySpec = 0;
    bool callerFrees = false;
    bool ok = dynCryptAcquireCertificatePrivateKey(m_ctx, flags, nullptr, &handle, &keySpec,
                                                   &callerFrees, log);
    // When no key property is found, a second attempt allows CNG keys in place of preferring them.
    // For a silent check the flags become 0x10000 | 0x4 | 0x40 = 0x10044.
    if (!ok && sysGetLastError() == kCryptNoKeyProperty) {
        ok = dynCryptAcquireCertificatePrivateKey(m_ctx, retryFlags, nullptr, &handle, &keySpec,
                                                  &callerFrees, log);
        if (!ok) {
            logSysLastError(log);
            return false;
        }
    } else if (!ok) {
        uint32_t code = sysGetLastError();
        // The provider refused only because it would have to show a dialog, which is taken as a
        // sign that the key exists.
        if (code == kNteSilentContext) {
            return true;
        }
        // The provider type was not accepted, so the answer falls back to whether the context
        // records a key location.
        if (code == kNteBadProvType) {
            return getKeyProviderInfo(log);
        }
        logSysLastError(log);
        return false;
    }
    if (handle != 0) {
        keepCheckedHandle(handle, keySpec, callerFrees, log);
    }
    if (log.m_verboseLogging) {
        (void)log.logDataBool("privKeyAcquired", ok);
    }
    return ok;
}

// The object keeps the returned handle and releases it itself, so callers must not free it. Zero
// means failure, and keySpec is then left unset.
uintptr_t MsCertificate::acquireForSigning(bool cng, uint32_t& keySpec, LogBase& log) {
    if (m_ctx == nullptr) {
        if (log.m_verboseLogging) {
            log.logInfo("No cert context is available.");
        }
        return 0;
    }
    if (m_keyHandle != 0 && !m_acquiredByCheck) {
        keySpec = m_keySpec;
        return m_keyHandle;
    }
    // A handle from the check or the export may have been opened with the silent flag, which keeps
    // a provider from asking for a PIN. It is dropped, and signing opens one without that flag.
    if (m_keyHandle != 0) {
        releaseKeyHandle();
    }
    uint32_t flags = cng ? (kAcquireOnlyNcrypt | kAcquireCompareKey) : 0;
    uintptr_t handle = 0;
    uint32_t spec = 0;
    bool callerFrees = false;
    bool ok = dynCryptAcquireCertificatePrivateKey(m_ctx, flags, nullptr, &handle, &spec,
                                                   &callerFrees, log);
    // The second attempt leaves out the public-key comparison: for CNG the flags go from 0x40004
    // to 0x40000, while for CryptoAPI they are 0 both times.
    if (!ok && sysGetLastError() == kNteSilentContext) {
        ok = dynCryptAcquireCertificatePrivateKey(m_ctx, cng ? kAcquireOnlyNcrypt : 0, nullptr,
                                                  &handle, &spec, &callerFrees, log);
    }
    if (!ok || handle == 0) {
        logSysLastError(log);
        log.logError("CryptAcquireCertificatePrivateKey failed.");
        return 0;
    }
    m_keyHandle = handle;
    m_acquiredByCheck = false;
    m_callerFrees = callerFrees;
    m_cngKey = cng;
    m_keySpec = spec;
    keySpec = spec;
    return handle;
}

uintptr_t MsCertificate::msCapiAcquireCertPrivateKey(uint32_t& keySpec, LogBase& log) {
    return acquireForSigning(false, keySpec, log);
}

uintptr_t MsCertificate::msCngAcquireCertPrivateKey(uint32_t& keySpec, LogBase& log) {
    // Checked first, so that without the CNG library a handle already held stays untouched.
    if (!loadNcrypt(log)) {
        if (log.m_verboseLogging) {
            log.logInfo("no ncrypt.dll");
        }
        return 0;
    }
    return acquireForSigning(true, keySpec, log);
}

// Tries the cheapest answer first: the kept key, then a remembered refusal, and only then the
// provider. False with notExportable set means the key will not leave its provider; false without
// it means some other failure, or that skipAccess stopped the export.
bool MsCertificate::msCertGetPrivateKeyAsDER(bool skipAccess, DataBuffer& der, bool& notExportable,
                                             LogBase& log) {
    LogContextExitor lc(log, "msCertGetPrivateKeyAsDER");
    der.m_secure = true;
    der.secureClear();
    notExportable = false;
    // Comes before the skipAccess test, so a key exported earlier is returned even when access is
    // to be skipped, as no provider is involved.
    if (!m_exportedKey.isEmpty()) {
        return m_exportedKey.getData(m_exportedKeyKey, der, log);
    }
    if (m_exportImpossible) {
        notExportable = true;
        return false;
    }
    if (m_ctx == nullptr) {
        log.logError("No certificate context");
        return false;
    }
    if (!getKeyProviderInfo(log)) {
        log.logInfo(
            "(Informational) There is no key provider info (and therefore no private key is "
            "available).");
        return false;
    }
    if (m_keyHandle == 0) {
        LogContextExitor ac(log, "acquirePrivateKey");
        // The acquisition is silent in both cases, so it fails rather than opening a dialog. The
        // literal 4 is the public-key comparison bit.
        uint32_t flags =
            loadNcrypt(log) ? (kAcquirePreferNcrypt | kAcquireSilent | 4) : kAcquireSilent;
        uintptr_t handle = 0;
        uint32_t spec = 0;
        bool callerFrees = false;
        if (!dynCryptAcquireCertificatePrivateKey(m_ctx, flags, nullptr, &handle, &spec,
                                                  &callerFrees, log) ||
            handle == 0) {
            m_exportTried = true;
            if (sysGetLastError() == kNteSilentContext) {
                if (log.m_verboseLogging) {
                    log.logInfo(
                        "Unable to check for private key existence because Windows would "
                        "display a UI dialog.");
                    log.logInfo(
                        "This can happen if the cert is on a different smartcard than what is "
                        "currently in the reader.");
                }
                notExportable = true;
                // Makes the refusal stick: later calls return at once with notExportable set and
                // do not ask the provider again.
                m_exportImpossible = true;
                return false;
            }
            logSysLastError(log);
            if (log.m_verboseLogging) {
                log.logInfo("Unable to acquire private key.");
            }
            return false;
        }
        keepCheckedHandle(handle, spec, callerFrees, log);
    }
    if (log.m_verboseLogging) {
        log.logInfo(
            "Acquired private key info. (this is not the same as exporting the private key)");
    }
    // The acquired handle is kept, but the export is not counted as tried, so a later call without
    // skipAccess can continue from here.
    if (skipAccess) {
        if (log.m_verboseLogging) {
            log.logInfo(
                "Skipping private key access to avoid chance of interactive security dialog "
                "from appearing...");
        }
        return false;
    }
    bool ok = false;
    if (m_keySpec == kCngKeySpec) {
        ok = cngExportPrivateKeyDER(m_keyHandle, der, notExportable, log);
        if (!ok) {
            log.logError("(warning) Cannot export private key via CNG.");
        }
    } else {
        // A CryptoAPI handle stands for the key container, so the key itself is fetched by its key
        // spec and destroyed after the export, whether that worked or not.
        SysKey key = 0;
        if (!CryptGetUserKey(m_keyHandle, m_keySpec, &key)) {
            logSysLastError(log);
            return false;
        }
        ok = cryptoKeyExport(key, der, notExportable, log);
        if (!ok) {
            log.logError("(warning) Cannot export private key.");
        }
        (void)CryptDestroyKey(key);
    }
    if (ok && log.m_verboseLogging) {
        (void)log.logDataUint32("privateKeySizeInBytes", der.getSize());
    }
    m_exportTried = true;
    // Only a refusal blocks later attempts; after any other export failure the next call tries
    // again.
    m_exportImpossible = notExportable;
    // Kept enciphered under m_exportedKeyKey for the first branch of later calls. If storing
    // fails, the caller still gets the key in der.
    if (ok && der.getSize() > 0) {
        (void)m_exportedKey.setData(m_exportedKeyKey, der.getData(), der.getSize(), log);
    }
    return ok;
}

// The object owns the result, so callers must not delete it. verifyContext matters only in the
// call that acquires the provider; later calls return the kept one whatever they pass. A failure
// is not remembered, so the next call tries again.
CryptoSP* MsCertificate::getCryptoSP(bool verifyContext, LogBase& log) {
    if (m_cryptoSP != nullptr) {
        return m_cryptoSP;
    }
    LogContextExitor lc(log, "getCryptoSP");
    (void)getKeyProviderInfo(log);
    (void)log.logDataSb("cert_key_container", m_keyProviderInfo.keyContainerName);
    (void)log.logDataSb("cert_def_provider", m_keyProviderInfo.cspName);
    m_cryptoSP = CryptoSP::acquireCSPByName(m_keyProviderInfo.cspName.getString(),
                                            m_keyProviderInfo.keyContainerName.getString(),
                                            verifyContext, log);
    if (m_cryptoSP == nullptr) {
        log.logError("Failed to acquire CSP.");
    }
    return m_cryptoSP;
}

}  // namespace zavora
