/*
 * Turns RSA private keys held by the system's key providers, or stored in PVK data, into the DER
 * form of a PKCS #1 private key. importPvk loads the key into a provider and passes its handle to
 * cryptoKeyExport, while cngExportPrivateKeyDER starts from a CNG key handle. Both exports obtain
 * the legacy key blob and end in legacyKeyBlobToDer, which reorders its numbers into an ASN.1
 * sequence. Buffers with key bytes are marked secure before they are filled, and notExportable
 * tells the caller that the provider refused the export.
 */
#include "pki/winsys/KeyBlobs.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "pki/winsys/RuntimeBinding.h"

namespace zavora {

using namespace winsys;

namespace {

// Appends one blob number (n bytes, least significant first) as an unsigned
// INTEGER.
bool appendReversedInteger(Asn1& seq, const uint8_t* p, uint32_t n) {
    // The number may be a secret part of the key, so the copy is marked secure before bytes go in.
    DataBuffer be;
    be.m_secure = true;
    if (!be.append(p, n)) {
        return false;
    }
    be.reverseBytes();
    // A number shorter than its field has zero bytes in front; DER wants the
    // fewest bytes.
    uint32_t skip = 0;
    // The last byte is kept even when it is zero, so the number zero still has one byte. For
    // example 05 01 00 00 reversed is 00 00 01 05, and skipping two bytes leaves 01 05.
    while (skip + 1 < n && be.getData()[skip] == 0) {
        ++skip;
    }
    Asn1* i = Asn1::newUnsignedInteger(be.getData() + skip, n - skip);
    if (i == nullptr) {
        return false;
    }
    // The sequence owns the integer only after a successful append; until then it has to be
    // released here.
    if (!seq.appendPart(i)) {
        (void)i->decRefCount();
        return false;
    }
    return true;
}

// Frees what importPvk acquired, on every path.
struct PvkSession {
    SysProv prov = 0;
    SysHash hash = 0;
    SysKey sessionKey = 0;
    SysKey key = 0;
    // Zero marks a handle that was not acquired. The key, hash and session key live inside the
    // provider context, so the context has to go last.
    ~PvkSession() {
        if (key != 0) {
            (void)CryptDestroyKey(key);
        }
        if (hash != 0) {
            (void)CryptDestroyHash(hash);
        }
        if (sessionKey != 0) {
            (void)CryptDestroyKey(sessionKey);
        }
        if (prov != 0) {
            (void)CryptReleaseContext(prov, 0);
        }
    }
};

}  // namespace

bool acquireCryptContext(SysProv* prov, const char* containerUtf8, const char* providerUtf8,
                         uint32_t provType, uint32_t flags) {
    // These two hold the converted text that getAnsi points into, so they must live until the
    // system call returns. A null argument stays null and is not turned into an empty name.
    XString container;
    XString provider;
    if (containerUtf8 != nullptr) {
        (void)container.setFromUtf8(containerUtf8);
    }
    if (providerUtf8 != nullptr) {
        (void)provider.setFromUtf8(providerUtf8);
    }
    return CryptAcquireContextA(prov, containerUtf8 != nullptr ? container.getAnsi() : nullptr,
                                providerUtf8 != nullptr ? provider.getAnsi() : nullptr, provType,
                                flags);
}

bool legacyKeyBlobToDer(const DataBuffer& blob, DataBuffer& der, LogBase& log) {
    der.clear();
    der.m_secure = true;
    const uint8_t* b = blob.getData();
    // A blob without the 20 bytes of fixed fields gives 0 bits, which the length check below
    // rejects before anything else is read.
    uint32_t bits = blob.getSize() >= 20 ? loadLe32(b + 12) : 0;
    uint64_t full = bits / 8;
    uint64_t half = bits / 16;
    // The modulus and private exponent take full bytes each, the other five numbers half. A
    // 2048-bit key needs 20 + 2 * 256 + 5 * 128 = 1172 bytes. At least 16 bits are required so
    // that no number has length zero.
    if (bits < 16 || 20 + 2 * full + 5 * half > blob.getSize()) {
        log.logError("Key blob is too short.");
        return false;
    }
    uint32_t n = static_cast<uint32_t>(full);
    uint32_t h = static_cast<uint32_t>(half);
    // The numbers lie back to back in this order, so each pointer follows from the one before. The
    // private exponent comes last here but goes in front of the primes in the DER.
    const uint8_t* modulus = b + 20;
    const uint8_t* prime1 = modulus + n;
    const uint8_t* prime2 = prime1 + h;
    const uint8_t* exponent1 = prime2 + h;
    const uint8_t* exponent2 = exponent1 + h;
    const uint8_t* coefficient = exponent2 + h;
    const uint8_t* privateExponent = coefficient + h;

    // The public exponent field, little-endian, as the fewest big-endian bytes.
    uint32_t e = loadLe32(b + 16);
    uint8_t eBytes[4] = {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                         static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
    // At most three bytes are skipped, so one always remains. 65537 is 00 01 00 01, and skipping
    // one byte gives 01 00 01.
    uint32_t skip = 0;
    while (skip < 3 && eBytes[skip] == 0) {
        ++skip;
    }

    Asn1* seq = Asn1::newSequence();
    if (seq == nullptr) {
        return false;
    }
    Asn1* version = Asn1::newInteger(0);
    Asn1* pub = Asn1::newUnsignedInteger(eBytes + skip, 4 - skip);
    bool ok = version != nullptr && seq->appendPart(version);
    // A version that was made but not appended has no other owner and is released here.
    if (!ok && version != nullptr) {
        (void)version->decRefCount();
    }
    ok = ok && appendReversedInteger(*seq, modulus, n);
    // Clearing pub records that the sequence owns it now. In the other cases, including an earlier
    // failure, pub is still set and is released below.
    if (ok && pub != nullptr && seq->appendPart(pub)) {
        pub = nullptr;
    } else {
        ok = false;
    }
    if (pub != nullptr) {
        (void)pub->decRefCount();
    }
    // The order of these calls is the order of the fields in the DER, and the chain stops at the
    // first failure.
    ok = ok && appendReversedInteger(*seq, privateExponent, n) &&
         appendReversedInteger(*seq, prime1, h) && appendReversedInteger(*seq, prime2, h) &&
         appendReversedInteger(*seq, exponent1, h) && appendReversedInteger(*seq, exponent2, h) &&
         appendReversedInteger(*seq, coefficient, h) && seq->encodeToDer(der, false, log);
    (void)seq->decRefCount();
    // A failure may leave part of the key in the output, so it is wiped and not just cleared.
    if (!ok) {
        der.secureClear();
    }
    return ok;
}

bool cryptoKeyExport(SysKey key, DataBuffer& der, bool& notExportable, LogBase& log) {
    LogContextExitor ctx(log, "cryptoKeyExport");
    der.clear();
    notExportable = false;
    if (key == 0) {
        log.logError("No key");
        return false;
    }
    uint32_t size = 0;
    // This call only asks for the size, and it is where a refused export shows. A failure sets
    // notExportable whatever the code is; the code just selects the message.
    if (!CryptExportKey(key, 0, kPrivateKeyBlob, 0, nullptr, &size)) {
        uint32_t code = sysGetLastError();
        notExportable = true;
        switch (code) {
            case kErrInvalidParameter:
                logSysLastError(log);
                log.logError("(warning) Cannot export private key blob (10)");
                break;
            case 0x80004001:
                logSysLastError(log);
                log.logError("Unable access/export private key (on smart card?)");
                break;
            case 0x80090003:
                logSysLastError(log);
                log.logError("(warning) Cannot export private key blob (bad key error)");
                break;
            case 0x8009000A:
                log.logError(
                    "(warning) Cannot access private key because it may be on a smart card or "
                    "usb token.");
                break;
            case kNteBadKeyState:
                log.logError(
                    "(warning) Cannot access private key because when installed, it was not "
                    "marked as exportable.");
                log.logError("(optional) Re-install the certificate and private key from a PFX.");
                log.logError("(optional) Make sure to mark the key as exportable.");
                break;
            default:
                logSysLastError(log);
                log.logError("Failed to access private key blob (7)");
                break;
        }
        return false;
    }
    DataBuffer blob;
    blob.m_secure = true;
    if (!blob.ensureCapacity(size)) {
        return false;
    }
    if (!CryptExportKey(key, 0, kPrivateKeyBlob, 0, blob.getData(), &size)) {
        logSysLastError(log);
        log.logError("Failed to access private key blob (8)");
        return false;
    }
    // ensureCapacity reserves room without setting a length. The second call has put the number of
    // bytes written into size, which can be less than first reported.
    blob.setSize(size);
    return legacyKeyBlobToDer(blob, der, log);
}

bool cngExportPrivateKeyDER(uintptr_t key, DataBuffer& der, bool& notExportable, LogBase& log) {
    LogContextExitor ctx(log, "cngExportPrivateKeyDER");
    der.clear();
    notExportable = false;
    if (key == 0) {
        log.logError("No key");
        return false;
    }
    // This blob type has the same layout as the one cryptoKeyExport gets, so one converter serves
    // both.
    static const char16_t kBlobType[] = u"CAPIPRIVATEBLOB";
    uint32_t len = 0;
    // This function returns a status with 0 for success, the reverse of CryptExportKey.
    if (dynNCryptExportKey(key, 0, kBlobType, nullptr, nullptr, 0, &len, 0, log) != 0) {
        notExportable = true;
        logSysLastError(log);
        log.logError("Failed to access legacy RSA private key blob");
        return false;
    }
    log.logDataUint32("dwLen", len);
    DataBuffer blob;
    blob.m_secure = true;
    if (len == 0 || !blob.ensureCapacity(len)) {
        return false;
    }
    if (dynNCryptExportKey(key, 0, kBlobType, nullptr, blob.getData(), len, &len, 0, log) != 0) {
        notExportable = true;
        logSysLastError(log);
        log.logError("Failed to access legacy RSA private key blob (2)");
        return false;
    }
    blob.setSize(len);
    // A blob that cannot be converted also counts as not exportable here, whereas cryptoKeyExport
    // leaves the flag false in that case.
    if (!legacyKeyBlobToDer(blob, der, log)) {
        notExportable = true;
        return false;
    }
    return true;
}

bool importPvk(const DataBuffer& pvk, XString& password, DataBuffer& der, bool& notExportable,
               LogBase& log) {
    der.clear();
    notExportable = false;
    uint32_t total = pvk.getSize();
    // The header takes 24 bytes, so the subtractions below cannot go under zero.
    if (total < 28) {
        log.logError("Not enough bytes to be a PVK");
        return false;
    }
    const uint8_t* p = pvk.getData();
    bool encrypted = loadLe32(p + 12) != 0;
    uint32_t saltLen = loadLe32(p + 16);
    uint32_t keyLen = loadLe32(p + 20);
    // Subtracting avoids overflow: with 24 + saltLen, a length of 0xFFFFFFFF would wrap to 23 and
    // pass. With 1000 bytes and a salt of 16, the key may take up to 960.
    if (total - 24 < saltLen) {
        log.logError("Not enough bytes for PVK salt");
        return false;
    }
    if (total - 24 - saltLen < keyLen) {
        log.logError("Not enough bytes for PVK key");
        return false;
    }
    const uint8_t* salt = p + 24;
    const uint8_t* keyBlob = salt + saltLen;

    PvkSession s;
    if (!acquireCryptContext(&s.prov, nullptr, kEnhancedProviderName, kProvRsaFull, 0)) {
        uint32_t code = sysGetLastError();
        // The user has no default key set yet, so one is created.
        if (code == kNteBadKeyset) {
            if (!acquireCryptContext(&s.prov, nullptr, kEnhancedProviderName, kProvRsaFull,
                                     kCryptNewKeyset)) {
                log.logDataHex32("errorCode2", sysGetLastError());
            }
        } else if (code == kErrFileNotFound) {
            // In this case the machine's key set is tried instead, and created only when it is
            // reported missing.
            if (!acquireCryptContext(&s.prov, nullptr, kEnhancedProviderName, kProvRsaFull,
                                     kCryptMachineKeyset) &&
                sysGetLastError() == kNteBadKeyset &&
                !acquireCryptContext(&s.prov, nullptr, kEnhancedProviderName, kProvRsaFull,
                                     kCryptMachineKeyset | kCryptNewKeyset)) {
                log.logDataHex32("errorCode3", sysGetLastError());
            }
        } else {
            log.logDataHex32("errorCode", code);
        }
    }
    // The branches above only log their failures. The handle is the one test of whether some
    // attempt worked.
    if (s.prov == 0) {
        log.logError("Failed to acquire context for PVK session key");
        return false;
    }
    if (encrypted) {
        if (!CryptCreateHash(s.prov, kCalgSha1, 0, 0, &s.hash)) {
            log.logError("Failed to create SHA1 hash for PVK session key");
            return false;
        }
        // The salt has to be hashed before the password, because the session key is derived from
        // the SHA-1 hash of both in this order.
        if (saltLen != 0 && !CryptHashData(s.hash, salt, saltLen, 0)) {
            log.logError("Failed to hash salt.");
            return false;
        }
        const char* pw = password.getAnsi();
        uint32_t pwLen = password.getSizeAnsi();
        if (!CryptHashData(s.hash, reinterpret_cast<const uint8_t*>(pw), pwLen, 0)) {
            log.logError("Failed to hash password.");
            return false;
        }
        if (!CryptDeriveKey(s.prov, kCalgRc4, s.hash, kCryptExportable, &s.sessionKey)) {
            log.logError("Failed to derive session key for PVK.");
            return false;
        }
    }
    // For an unencrypted key the session key is 0, meaning the blob is plain. A wrong password is
    // not noticed earlier, since hashing and deriving accept any bytes. The exportable flag is
    // needed because cryptoKeyExport reads the key straight back out.
    if (!CryptImportKey(s.prov, keyBlob, keyLen, s.sessionKey, kCryptExportable, &s.key)) {
        log.logDataHex32("errorCode", sysGetLastError());
        log.logError("Failed to import private key.");
        return false;
    }
    return cryptoKeyExport(s.key, der, notExportable, log);
}

}  // namespace zavora
