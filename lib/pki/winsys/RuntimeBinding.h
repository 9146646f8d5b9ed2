#pragma once
// Run-time binding of the certificate store, CNG key storage and CNG
// primitive services. Each binder takes the arguments of the service call
// plus a log and returns its result; a service that cannot be reached gives 0
// with the thread's last error 1. A library that fails to load is reported
// once ("Failed to load ...") and never tried again.
//
// Here the certificate store services are our own (SysServices.h) and always
// bound; the CNG libraries do not exist, and the provider parameter setter
// (the smart-card PIN) is not bound.

#include <cstdint>

#include "pki/winsys/SoftProvider.h"
#include "pki/winsys/SysServices.h"

namespace zavora {

class DataBuffer;
class LogBase;

bool dynCertCloseStore(winsys::SysCertStore* store, uint32_t flags, LogBase& log);
winsys::SysCertContext* dynCertCreateCertificateContext(uint32_t encoding, const uint8_t* bytes,
                                                        uint32_t length, LogBase& log);
winsys::SysCertContext* dynCertDuplicateCertificateContext(winsys::SysCertContext* ctx,
                                                           LogBase& log);
winsys::SysCertContext* dynCertEnumCertificatesInStore(winsys::SysCertStore* store,
                                                       winsys::SysCertContext* previous,
                                                       LogBase& log);
bool dynCertFreeCertificateContext(winsys::SysCertContext* ctx, LogBase& log);
bool dynCertGetCertificateContextProperty(winsys::SysCertContext* ctx, uint32_t propId, void* data,
                                          uint32_t* size, LogBase& log);
uint32_t dynCertNameToStrW(uint32_t encoding, const DataBuffer& nameBlob, uint32_t strType,
                           char16_t* out, uint32_t outSize, LogBase& log);
winsys::SysCertStore* dynCertOpenStore(uint32_t provider, uint32_t encoding, uintptr_t provHandle,
                                       uint32_t flags, const char16_t* storeName, LogBase& log);
bool dynCertSetCertificateContextProperty(winsys::SysCertContext* ctx, uint32_t propId,
                                          uint32_t flags, const void* data, LogBase& log);
bool dynCryptAcquireCertificatePrivateKey(winsys::SysCertContext* ctx, uint32_t flags,
                                          void* reserved, uintptr_t* keyHandle, uint32_t* keySpec,
                                          bool* callerFrees, LogBase& log);
bool dynCryptDecodeObject(uint32_t encoding, const char* structType, const uint8_t* bytes,
                          uint32_t length, uint32_t flags, winsys::SysDecodedExtension* out,
                          uint32_t* size, LogBase& log);
// Not bound here: logs "No CryptSetProvParam function!" on every call.
bool dynCryptSetProvParam(winsys::SysProv prov, uint32_t param, const uint8_t* data, uint32_t flags,
                          LogBase& log);
// The CNG key storage library never loads: 0 with last error 1.
int32_t dynNCryptExportKey(uintptr_t key, uintptr_t exportKey, const char16_t* blobType,
                           void* parameterList, uint8_t* out, uint32_t outSize,
                           uint32_t* resultSize, uint32_t flags, LogBase& log);

// The certificate store services can be called.
bool loadCrypt32(LogBase& log);
// CryptAcquireCertificatePrivateKey can be called.
bool bindCryptAcquireCertificatePrivateKey(LogBase& log);
// The CNG key storage library with its entry points; never here ("Failed to
// load ncrypt.dll" on the first request of the process, then silent).
bool loadNcrypt(LogBase& log);
bool loadNcryptForKey(LogBase& log);
// A further CNG key storage entry point; none here.
void* getNcryptProc(const char* name, LogBase& log);
// Frees a CNG handle through the bound function; nothing here.
void ncryptFreeObject(uintptr_t handle);
// Appends the CNG digest of SHA-1 (1), SHA-256 (7), SHA-384 (2) or SHA-512
// (3). The CNG primitive library never loads here ("Failed to load
// bcrypt.dll" once per process), so the answer is false and the callers'
// own digests run; other ids give false without a message.
bool msCngHash(int32_t hashId, const void* data, uint32_t length, DataBuffer& out, LogBase& log);

}  // namespace zavora
