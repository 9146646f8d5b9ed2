// Signing a hash with a certificate's provider-held key: CNG first, then the
// CryptoAPI forms. Each operation clears its output and logs under its own
// name; a failed PIN hand-over is reported and signing goes on.

#include "pki/winsys/MsKeySigning.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/winsys/CryptoSP.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"
#include "pki/winsys/SoftProvider.h"
#include "pki/winsys/SysServices.h"

namespace zavora {

namespace {

using winsys::SysHash;
using winsys::SysProv;

// Signs a caller's finished hash with a certificate's provider-held key by trying progressively
// older routes. msCngSignWithCert hands on to msPadAndSignHashV2, which, like msCalcSslCertVerify,
// asks the certificate for a key handle and finishes in signWithAcquiredKey. When no usable handle
// comes back, both drop to msPadAndSignHash, which works on the certificate's CryptoSP context and
// tries both key kinds. All routes share the same order: PIN, hash object, signature. The state
// that outlives a call is the last PIN, kept in the MsCertificate, so a repeated PIN is not sent
// twice.
constexpr uint32_t kMaxCapiHash = 128;
// Room for the signature of an RSA key of up to 4096 bits (4096 / 8 = 512 bytes).
constexpr uint32_t kCapiSignatureRoom = 512;
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
constexpr uint32_t kNcryptKeySpec = 0xFFFFFFFF;
constexpr uint32_t kPpSignaturePin = 33;
constexpr uint32_t kCryptNoHashOid = 1;
// This id has no case in hashIdToCalg, which would answer SHA-1 for it, so callers that support
// the joined hash must test for it first.
constexpr HashAlgorithmId kHashMd5Sha1 = 16;

// Callers return false on a refusal without logging a reason, so a null, empty or 129-byte hash
// leaves only the context name in the log.
bool capiHashLengthOk(const uint8_t* hash, uint32_t hashLen) {
    return hash != nullptr && hashLen >= 1 && hashLen <= kMaxCapiHash;
}

void logHashName(HashAlgorithmId hashId, LogBase& log) {
    StringBuffer name;
    (void)hashAlgName(hashId, name);
    log.logDataSb("hashAlg", name);
}

// Null means "no name", which sends logKeySpec to the hexadecimal form; the initial keySpec of 0
// takes that way too.
const char* keySpecName(uint32_t keySpec) {
    switch (keySpec) {
        case kNcryptKeySpec:
            return "CERT_NCRYPT_KEY_SPEC";
        case kAtSignature:
            return "AT_SIGNATURE";
        case kAtKeyExchange:
            return "AT_KEYEXCHANGE";
        default:
            return nullptr;
    }
}

void logKeySpec(uint32_t keySpec, LogBase& log) {
    const char* name = keySpecName(keySpec);
    if (name != nullptr) {
        log.logData("dwKeySpec", name);
    } else {
        log.logDataHex32("dwKeySpec", keySpec);
    }
}

// Hands the PIN to the provider when it is set and differs from the last one
// handed over; records it either way.
void handOverPin(MsCertificate& ms, const XString& pin, SysProv prov, int which, bool withContext,
                 LogBase& log) {
    // A reference into the certificate object, so the remembered PIN carries over to later
    // signatures made with the same MsCertificate.
    XString& last = ms.lastSmartCardPin();
    XString& text = const_cast<XString&>(pin);
    if (text.isEmpty() || text.equalsX(last)) {
        return;
    }
    LogContextExitor ctx(log, "setSmartCardPin", withContext);
    if (withContext) {
        log.logInfo("setting smart card pin..");
    }
    const char* ansi = text.getAnsi();
    // The PIN has to reach the provider before CryptSignHashA runs, because that is the call which
    // uses the private key. A failure does not stop the caller: the signing call gives the final
    // verdict.
    if (!dynCryptSetProvParam(prov, kPpSignaturePin, reinterpret_cast<const uint8_t*>(ansi), 0,
                              log)) {
        log.logError("CryptSetProvParam failed.");
        // The number tells the signing route apart in the log: 2 is msPadAndSignHash, 3 is
        // msPadAndSignHashV2 and 4 is msCalcSslCertVerify.
        StringBuffer message("Failed to set the smartcard PIN. (");
        (void)message.appendInt(which);
        (void)message.append(")");
        log.logError(message.getString());
        winsys::logSysLastError(log);
        log.logInfo("Incorrect Smartcard PIN");
    }
    last.copyFromX(text);
}

// CryptCreateHash and the hash value; the hash handle on success.
bool createHashWithValue(SysProv prov, uint32_t algId, HashAlgorithmId hashId, const uint8_t* hash,
                         SysHash& h, LogBase& log) {
    // Zeroed first so that a failure cannot leave an old handle with the caller. On success the
    // caller owns the handle and must pass it to CryptDestroyHash.
    h = 0;
    if (!winsys::CryptCreateHash(prov, algId, 0, 0, &h)) {
        log.logDataLong("hashAlg", hashId);
        log.logDataHex32("algId", algId);
        winsys::logSysLastError(log);
        log.logError("Failed to create HCRYPTHASH");
        return false;
    }
    // No length goes along with the value: the provider takes as many bytes as algId's digest has,
    // for example 32 for SHA-256. The buffer must therefore hold at least that many.
    if (!winsys::CryptSetHashParam(h, winsys::kHpHashVal, hash, 0)) {
        winsys::logSysLastError(log);
        log.logError("Failed to CryptSetHashParam");
        (void)winsys::CryptDestroyHash(h);
        h = 0;
        return false;
    }
    return true;
}

// CryptSignHashA into a 512-byte buffer, reversed into the output (CryptoAPI
// writes the least significant byte first).
bool signHashReversed(SysHash h, uint32_t keySpec, uint32_t flags, DataBuffer& out, LogBase& log) {
    uint8_t sig[kCapiSignatureRoom];
    // In and out: the room offered before the call, the true signature length after it.
    uint32_t size = sizeof(sig);
    if (!winsys::CryptSignHashA(h, keySpec, nullptr, flags, sig, &size)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("cryptSigSize", static_cast<int32_t>(size));
    }
    // The output is touched only after the provider has succeeded, which lets msPadAndSignHash
    // call again with the other key kind after a failure.
    out.clear();
    // Counts down to 1 and reads at i - 1, since an unsigned index would never fall below zero.
    // Provider bytes 01 02 03 come out as 03 02 01.
    for (uint32_t i = size; i > 0; --i) {
        (void)out.appendByte(sig[i - 1]);
    }
    return true;
}

// Steps shared by msCalcSslCertVerify and msPadAndSignHashV2 once a key
// handle is held: PIN, hash, signature.
bool signWithAcquiredKey(MsCertificate& ms, const XString& pin, SysProv prov, uint32_t keySpec,
                         uint32_t algId, HashAlgorithmId hashId, const uint8_t* hash, int pinMsg,
                         bool listAlgorithms, DataBuffer& out, LogBase& log) {
    handOverPin(ms, pin, prov, pinMsg, true, log);
    SysHash h = 0;
    if (!createHashWithValue(prov, algId, hashId, hash, h, log)) {
        // A refused hash object often means the provider lacks the algorithm, so the list of what
        // it does offer is logged for msCalcSslCertVerify.
        if (listAlgorithms) {
            CryptoSP* sp = CryptoSP::createForHandle(prov);
            if (sp != nullptr) {
                sp->cspHashAlgorithms(log);
                // The provider handle stays with the key.
                delete sp;
            }
        }
        return false;
    }
    // The flag keeps the algorithm identifier out of the PKCS #1 padding. It follows hashId and
    // not algId, so a caller that passed id 0 gets it even where a default algorithm was filled
    // in.
    const bool ok = signHashReversed(h, keySpec, hashId == 0 ? kCryptNoHashOid : 0, out, log);
    if (!ok) {
        winsys::logSysLastError(log);
    }
    (void)winsys::CryptDestroyHash(h);
    return ok;
}

}  // namespace

// The fallback to SHA-1 also covers ids 4 and 8, which cngHashName does tell apart. Only id 0
// gives 0, and CryptCreateHash refuses that value, so callers must replace it if id 0 is to work.
uint32_t hashIdToCalg(HashAlgorithmId hashId) {
    switch (hashId) {
        case 0:
            return 0;
        case 2:
            return winsys::kCalgSha384;
        case 3:
            return winsys::kCalgSha512;
        case 5:
            return winsys::kCalgMd5;
        case 7:
            return winsys::kCalgSha256;
        default:
            return winsys::kCalgSha1;
    }
}

const char16_t* cngHashName(HashAlgorithmId hashId) {
    switch (hashId) {
        case 0:
            return nullptr;
        case 2:
            return u"SHA384";
        case 3:
            return u"SHA512";
        case 4:
            return u"MD2";
        case 5:
            return u"MD5";
        case 7:
            return u"SHA256";
        case 8:
            return u"MD4";
        default:
            return u"SHA1";
    }
}

bool msCngSignWithCert(MsCertificate* ms, const XString& pin, bool rsaPadding, bool pss,
                       HashAlgorithmId hashId, uint32_t keyBits, const uint8_t* hash,
                       uint32_t hashLen, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "msCngSignWithCert");
    out.clear();
    (void)rsaPadding;
    (void)pss;
    (void)keyBits;
    // Checked ahead of the null test on ms, because msPadAndSignHashV2 makes that test itself and
    // logs it under its own name.
    if (!loadNcrypt(log)) {
        return msPadAndSignHashV2(ms, pin, hashId, hash, hashLen, out, log);
    }
    if (ms == nullptr) {
        log.logError("Failed to get MS Certificate.");
        return false;
    }
    XString dn;
    (void)ms->getSubjectDN(dn, log);
    log.logDataX("subjectDN", dn);
    StringBuffer name;
    (void)ms->getKeyContainerName(name, log);
    log.logDataSb("keyContainerName", name);
    (void)ms->getCspName(name, log);
    log.logDataSb("cspName", name);
    bool silent = false;
    (void)ms->isSilent(silent, log);
    log.logDataBool("silent", silent);
    // Stops here with a clear message instead of letting the fallback fail later on a missing key.
    if (!ms->msHasPrivateKey(false, log)) {
        log.logError("MS cert has no private key.");
        return false;
    }
    // The CNG key-storage signing calls are not part of this platform; a key
    // that is there is used through CryptoAPI.
    return msPadAndSignHashV2(ms, pin, hashId, hash, hashLen, out, log);
}

bool msCalcSslCertVerify(MsCertificate* ms, const XString& pin, const uint8_t* hash,
                         uint32_t hashLen, HashAlgorithmId hashId, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "msCalcSslCertVerify");
    out.clear();
    if (!capiHashLengthOk(hash, hashLen)) {
        return false;
    }
    if (log.m_verboseLogging) {
        logHashName(hashId, log);
    }
    // Without the acquire call there is no key handle to ask for, so the container's own context
    // is used, signature key first.
    if (!bindCryptAcquireCertificatePrivateKey(log)) {
        return msPadAndSignHash(ms, pin, hashId, hash, hashLen, true, out, log);
    }
    if (ms == nullptr) {
        log.logError("Failed to get MsCertificate.");
        return false;
    }
    uint32_t keySpec = 0;
    const uintptr_t handle = ms->msCapiAcquireCertPrivateKey(keySpec, log);
    logKeySpec(keySpec, log);
    // A key marked kNcryptKeySpec is a CNG handle, which the CryptoAPI hash calls cannot take as a
    // provider, so it goes the same way as no handle at all.
    if (handle == 0 || keySpec == kNcryptKeySpec) {
        return msPadAndSignHash(ms, pin, hashId, hash, hashLen, true, out, log);
    }
    // The joined MD5 and SHA-1 hash of SSL 3.0 and TLS 1.0/1.1 is 36 bytes,
    // whatever id the caller gave.
    uint32_t algId = hashIdToCalg(hashId);
    // Length decides before the id does: 36 bytes with id 7 still selects the joined hash, while
    // 20 bytes with id 0 falls through to SHA-1.
    if (hashLen == 36 || hashId == kHashMd5Sha1) {
        algId = winsys::kCalgSsl3ShaMd5;
    } else if (hashId == 0) {
        algId = winsys::kCalgSha1;
    }
    return signWithAcquiredKey(*ms, pin, handle, keySpec, algId, hashId, hash, 4, true, out, log);
}

bool msPadAndSignHash(MsCertificate* ms, const XString& pin, HashAlgorithmId hashId,
                      const uint8_t* hash, uint32_t hashLen, bool signatureKeyFirst,
                      DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "msPadAndSignHash");
    out.clear();
    if (!capiHashLengthOk(hash, hashLen)) {
        return false;
    }
    logHashName(hashId, log);
    if (ms == nullptr) {
        log.logError("Failed to get MsCertificate.");
        return false;
    }
    // Unlike the object made in signWithAcquiredKey, this one is not deleted here.
    CryptoSP* sp = ms->getCryptoSP(false, log);
    if (sp == nullptr) {
        return false;
    }
    handOverPin(*ms, pin, sp->handle(), 2, false, log);
    // Id 0 is not replaced on this route, so it yields algorithm 0 and the hash object is refused.
    const uint32_t algId = hashId == kHashMd5Sha1 ? winsys::kCalgSsl3ShaMd5 : hashIdToCalg(hashId);
    SysHash h = 0;
    if (!createHashWithValue(sp->handle(), algId, hashId, hash, h, log)) {
        return false;
    }
    // The container may hold either kind of key pair and nothing here says which, so the order is
    // only a preference.
    const uint32_t first = signatureKeyFirst ? kAtSignature : kAtKeyExchange;
    const uint32_t second = signatureKeyFirst ? kAtKeyExchange : kAtSignature;
    // The second attempt runs only if the first fails and reuses the same hash object. When both
    // fail, the last error and the logged key kind belong to the second.
    bool ok = signHashReversed(h, first, 0, out, log) || signHashReversed(h, second, 0, out, log);
    if (!ok) {
        winsys::logSysLastError(log);
        log.logData("failedToSignWith", keySpecName(second));
        out.clear();
    }
    (void)winsys::CryptDestroyHash(h);
    return ok;
}

bool msPadAndSignHashV2(MsCertificate* ms, const XString& pin, HashAlgorithmId hashId,
                        const uint8_t* hash, uint32_t hashLen, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "msPadAndSignHashV2");
    out.clear();
    if (!capiHashLengthOk(hash, hashLen)) {
        return false;
    }
    if (log.m_verboseLogging) {
        logHashName(hashId, log);
    }
    if (!bindCryptAcquireCertificatePrivateKey(log)) {
        return msPadAndSignHash(ms, pin, hashId, hash, hashLen, true, out, log);
    }
    if (ms == nullptr) {
        log.logError("Failed to get MsCertificate.");
        return false;
    }
    uint32_t keySpec = 0;
    const uintptr_t handle = ms->msCapiAcquireCertPrivateKey(keySpec, log);
    if (handle == 0) {
        return msPadAndSignHash(ms, pin, hashId, hash, hashLen, true, out, log);
    }
    uint32_t algId = hashIdToCalg(hashId);
    // Only id 0 gives 0 here. For the one provider named below it becomes SHA-256; for others it
    // stays 0 and creating the hash object fails.
    if (algId == 0) {
        StringBuffer csp;
        (void)ms->getCspName(csp, log);
        if (csp.equals("VinRCSP")) {
            algId = winsys::kCalgSha256;
        }
    }
    return signWithAcquiredKey(*ms, pin, handle, keySpec, algId, hashId, hash, 3, false, out, log);
}

}  // namespace zavora
