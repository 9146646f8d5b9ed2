#pragma once
// The one software key provider: hashes, RC4 session keys derived from a
// hash, and import and export of RSA private-key blobs. Its key containers
// live only as long as the context that made them, so an import never
// replaces a stored key pair. Errors go to the thread's last error
// (winsys::sysGetLastError).

#include <cstdint>

namespace zavora::winsys {

using SysProv = uintptr_t;
using SysHash = uintptr_t;
using SysKey = uintptr_t;

constexpr const char* kEnhancedProviderName = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr uint32_t kProvRsaFull = 1;

// CryptAcquireContext flags.
constexpr uint32_t kCryptNewKeyset = 0x8;
constexpr uint32_t kCryptDeleteKeyset = 0x10;
constexpr uint32_t kCryptMachineKeyset = 0x20;
constexpr uint32_t kCryptSilent = 0x40;
constexpr uint32_t kCryptVerifyContext = 0xF0000000;

// Provider parameters.
constexpr uint32_t kPpEnumAlgs = 1;
constexpr uint32_t kPpImpType = 3;
constexpr uint32_t kPpName = 4;
constexpr uint32_t kPpVersion = 5;
constexpr uint32_t kPpContainer = 6;
constexpr uint32_t kCryptFirst = 1;

// Algorithm ids.
constexpr uint32_t kCalgMd5 = 0x8003;
constexpr uint32_t kCalgSha1 = 0x8004;
constexpr uint32_t kCalgSsl3ShaMd5 = 0x8008;
constexpr uint32_t kCalgSha256 = 0x800C;
constexpr uint32_t kCalgSha384 = 0x800D;
constexpr uint32_t kCalgSha512 = 0x800E;
constexpr uint32_t kCalgRc4 = 0x6801;
constexpr uint32_t kCalgRsaSign = 0x2400;
constexpr uint32_t kCalgRsaKeyx = 0xA400;

// Hash parameters.
constexpr uint32_t kHpHashVal = 2;
constexpr uint32_t kHpHashSize = 4;

constexpr uint32_t kCryptExportable = 1;
constexpr uint32_t kPrivateKeyBlob = 7;

// Only this provider (name null or equal ignoring case, type 1) exists; other
// names fail with 0x80090019. No container persists: opening one without
// kCryptNewKeyset or kCryptVerifyContext fails with 0x80090016.
bool CryptAcquireContextA(SysProv* prov, const char* container, const char* provider,
                          uint32_t provType, uint32_t flags);
bool CryptReleaseContext(SysProv prov, uint32_t flags);
// Parameters 1 (one algorithm per call: id, bit length, name length with its
// NUL, each 32-bit little-endian, then the name; 259 after the last), 3, 4, 5
// and 6. With data null, size receives the size needed.
bool CryptGetProvParam(SysProv prov, uint32_t param, uint8_t* data, uint32_t* size, uint32_t flags);
// Index 0 is this provider; higher indexes fail with 259.
bool CryptEnumProvidersA(uint32_t index, uint32_t* reserved, uint32_t flags, uint32_t* provType,
                         char* name, uint32_t* size);

bool CryptCreateHash(SysProv prov, uint32_t algId, SysKey key, uint32_t flags, SysHash* hash);
bool CryptHashData(SysHash hash, const uint8_t* data, uint32_t length, uint32_t flags);
// kHpHashVal sets the hash value directly (the length of the algorithm's digest).
bool CryptSetHashParam(SysHash hash, uint32_t param, const uint8_t* data, uint32_t flags);
bool CryptGetHashParam(SysHash hash, uint32_t param, uint8_t* data, uint32_t* size, uint32_t flags);
bool CryptDestroyHash(SysHash hash);
// No container holds a signature or exchange key: fails with 0x8009000D.
bool CryptSignHashA(SysHash hash, uint32_t keySpec, const char* description, uint32_t flags,
                    uint8_t* signature, uint32_t* size);

// RC4 from the hash value: the key length in the flags' high 16 bits, 128
// bits by default.
bool CryptDeriveKey(SysProv prov, uint32_t algId, SysHash hash, uint32_t flags, SysKey* key);
// An RSA private-key blob (type 7); with a session key the bytes after the
// 8-byte header are RC4-decrypted first. A blob that does not hold a whole
// key fails with 0x80090005.
bool CryptImportKey(SysProv prov, const uint8_t* blob, uint32_t length, SysKey sessionKey,
                    uint32_t flags, SysKey* key);
// Blob type 7 of an imported key (0x8009000B unless it was imported with
// kCryptExportable). With data null, size receives the size needed.
bool CryptExportKey(SysKey key, SysKey exportKey, uint32_t blobType, uint32_t flags, uint8_t* data,
                    uint32_t* size);
bool CryptGetUserKey(SysProv prov, uint32_t keySpec, SysKey* key);
bool CryptDestroyKey(SysKey key);

}  // namespace zavora::winsys
