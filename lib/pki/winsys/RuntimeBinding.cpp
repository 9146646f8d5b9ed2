/*
 * Stands between the callers and the system services. Certificate store calls are passed straight
 * on to the winsys functions and their results come back unchanged, with the log unused. Requests
 * for CNG go through reportMissing, which logs the absence of each library once per process, and
 * then give a null, false or zero answer so that callers take their fallback. The two
 * MissingLibrary records are the only shared state, and std::call_once guards them across threads.
 */
#include "pki/winsys/RuntimeBinding.h"

#include <mutex>

#include "core/log/LogBase.h"

namespace zavora {

namespace {

using namespace winsys;

// A library that does not exist on this platform: its one load attempt
// fails, is reported to the log of the first request, and is remembered.
struct MissingLibrary {
    const char* message;
    // Makes this record impossible to copy, and it must live as long as the process, or the
    // message would appear again.
    std::once_flag once;
};

MissingLibrary g_ncrypt{"Failed to load ncrypt.dll", {}};
// Kept apart from g_ncrypt so that a missing bcrypt is still reported after ncrypt has been.
MissingLibrary g_bcrypt{"Failed to load bcrypt.dll", {}};

// Threads arriving at the same time wait until the first has finished logging. Later calls log
// nothing and leave the last error as it was.
void reportMissing(MissingLibrary& lib, LogBase& log) {
    std::call_once(lib.once, [&] {
        // Set before logSysLastError, which reports the thread's last error and would otherwise
        // show one left by an earlier call.
        sysSetLastError(126);
        logSysLastError(log);
        log.logError(lib.message);
    });
}

// A call that cannot be reached: 0 with last error 1.
template <typename T>
T unreachable() {
    sysSetLastError(kErrInvalidFunction);
    // Value-initialized, so it is false for bool and 0 for the integer results.
    return T{};
}

}  // namespace

bool dynCertCloseStore(SysCertStore* store, uint32_t flags, LogBase& /*log*/) {
    return CertCloseStore(store, flags);
}

SysCertContext* dynCertCreateCertificateContext(uint32_t encoding, const uint8_t* bytes,
                                                uint32_t length, LogBase& /*log*/) {
    return CertCreateCertificateContext(encoding, bytes, length);
}

SysCertContext* dynCertDuplicateCertificateContext(SysCertContext* ctx, LogBase& /*log*/) {
    return CertDuplicateCertificateContext(ctx);
}

SysCertContext* dynCertEnumCertificatesInStore(SysCertStore* store, SysCertContext* previous,
                                               LogBase& /*log*/) {
    return CertEnumCertificatesInStore(store, previous);
}

bool dynCertFreeCertificateContext(SysCertContext* ctx, LogBase& /*log*/) {
    return CertFreeCertificateContext(ctx);
}

bool dynCertGetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, void* data,
                                          uint32_t* size, LogBase& /*log*/) {
    return CertGetCertificateContextProperty(ctx, propId, data, size);
}

uint32_t dynCertNameToStrW(uint32_t encoding, const DataBuffer& nameBlob, uint32_t strType,
                           char16_t* out, uint32_t outSize, LogBase& /*log*/) {
    return CertNameToStrW(encoding, nameBlob, strType, out, outSize);
}

SysCertStore* dynCertOpenStore(uint32_t provider, uint32_t encoding, uintptr_t provHandle,
                               uint32_t flags, const char16_t* storeName, LogBase& /*log*/) {
    return CertOpenStore(provider, encoding, provHandle, flags, storeName);
}

bool dynCertSetCertificateContextProperty(SysCertContext* ctx, uint32_t propId, uint32_t flags,
                                          const void* data, LogBase& /*log*/) {
    return CertSetCertificateContextProperty(ctx, propId, flags, data);
}

bool dynCryptAcquireCertificatePrivateKey(SysCertContext* ctx, uint32_t flags, void* reserved,
                                          uintptr_t* keyHandle, uint32_t* keySpec,
                                          bool* callerFrees, LogBase& /*log*/) {
    return CryptAcquireCertificatePrivateKey(ctx, flags, reserved, keyHandle, keySpec, callerFrees);
}

bool dynCryptDecodeObject(uint32_t encoding, const char* structType, const uint8_t* bytes,
                          uint32_t length, uint32_t flags, SysDecodedExtension* out, uint32_t* size,
                          LogBase& /*log*/) {
    return CryptDecodeObject(encoding, structType, bytes, length, flags, out, size);
}

bool dynCryptSetProvParam(SysProv /*prov*/, uint32_t /*param*/, const uint8_t* /*data*/,
                          uint32_t /*flags*/, LogBase& log) {
    // Logged directly and not through reportMissing, so each PIN hand-over that fails leaves its
    // own trace.
    log.logError("No CryptSetProvParam function!");
    return unreachable<bool>();
}

int32_t dynNCryptExportKey(uintptr_t /*key*/, uintptr_t /*exportKey*/, const char16_t* /*blobType*/,
                           void* /*parameterList*/, uint8_t* /*out*/, uint32_t /*outSize*/,
                           uint32_t* resultSize, uint32_t /*flags*/, LogBase& log) {
    // Zeroed so that the caller sees no bytes were produced; the 0 returned below does not say so
    // by itself.
    if (resultSize != nullptr) {
        *resultSize = 0;
    }
    // Must come before unreachable, because the first report sets the last error to 126 and
    // callers are to find 1.
    reportMissing(g_ncrypt, log);
    return unreachable<int32_t>();
}

bool loadCrypt32(LogBase& /*log*/) { return true; }

// True sends the signing code on to ask the certificate for a key handle instead of going directly
// to msPadAndSignHash.
bool bindCryptAcquireCertificatePrivateKey(LogBase& /*log*/) { return true; }

bool loadNcrypt(LogBase& log) {
    reportMissing(g_ncrypt, log);
    return false;
}

// Shares loadNcrypt's record, so whichever of the two is asked first produces the single message.
bool loadNcryptForKey(LogBase& log) { return loadNcrypt(log); }

void* getNcryptProc(const char* /*name*/, LogBase& log) {
    (void)loadNcrypt(log);
    return nullptr;
}

void ncryptFreeObject(uintptr_t /*handle*/) {}

bool msCngHash(int32_t hashId, const void* /*data*/, uint32_t /*length*/, DataBuffer& /*out*/,
               LogBase& log) {
    // Ids without a CNG digest leave before the report, so they cannot use up the one message.
    if (hashId != 1 && hashId != 7 && hashId != 2 && hashId != 3) {
        return false;
    }
    reportMissing(g_bcrypt, log);
    return false;
}

}  // namespace zavora
