#pragma once
// Private keys out of the key providers as PKCS #1 RSAPrivateKey DER: the
// provider's private-key blob converted, and PVK key files imported through
// the software provider.

#include <cstdint>

#include "pki/winsys/SoftProvider.h"

namespace zavora {

class DataBuffer;
class LogBase;
class XString;

// Exports a provider key as DER (context "cryptoKeyExport"). A key that may
// not leave its provider sets notExportable.
bool cryptoKeyExport(winsys::SysKey key, DataBuffer& der, bool& notExportable, LogBase& log);
// The same for a CNG key (context "cngExportPrivateKeyDER"); CNG is not
// available here, so a key handle fails.
bool cngExportPrivateKeyDER(uintptr_t key, DataBuffer& der, bool& notExportable, LogBase& log);
// A private-key blob (numbers least significant byte first) to the DER
// RSAPrivateKey. A blob shorter than its key size says fails with "Key blob
// is too short." rather than read past its end.
bool legacyKeyBlobToDer(const DataBuffer& blob, DataBuffer& der, LogBase& log);
// A PVK file (optionally RC4-encrypted under the SHA-1 of salt and password)
// to DER. The key passes through a fresh, unstored key container.
bool importPvk(const DataBuffer& pvk, XString& password, DataBuffer& der, bool& notExportable,
               LogBase& log);

// CryptAcquireContextA with both names (UTF-8, or null) converted to the ANSI
// code page.
bool acquireCryptContext(winsys::SysProv* prov, const char* containerUtf8, const char* providerUtf8,
                         uint32_t provType, uint32_t flags);

}  // namespace zavora
