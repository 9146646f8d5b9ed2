// The TLS 1.3 key schedule of a full (EC)DHE handshake (RFC 8446 7.1): the
// early, handshake and master secrets, the traffic secrets, keys and IVs,
// the finished keys and their verify data, and the installation of keys into
// both directions. No PSK, early data, resumption or exporter secret.

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/Hmac.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

namespace {

constexpr const char* kLabelPrefix = "tls13 ";

// A fixed buffer of secret bytes, zero-filled when it goes out of scope.
struct SecretBlock {
    uint8_t b[kMaxHashLen] = {};
    ~SecretBlock() { os::secureZero(b, sizeof b); }
};

}  // namespace

bool TlsProtocol::DeriveKey(uint8_t* out, int32_t len, const uint8_t* secret, const char* label,
                            HashAlgorithmId hash, bool transcript, LogBase& log) {
    LogContextExitor ctx(log, "DeriveKey", log.m_verboseLogging);
    const uint32_t hLen = hashLength(hash);
    uint8_t context[kMaxHashLen];
    uint32_t contextLen = 0;
    if (transcript) {
        transcriptHash(hash, m_handshakeMessages.getSize(), context);
        contextLen = hLen;
    }
    return hkdfExpandLabel(out, len < 0 ? hLen : static_cast<uint32_t>(len), secret, hLen,
                           kLabelPrefix, label, context, contextLen, hash);
}

bool TlsProtocol::DeriveKeyMsg(uint8_t* out, int32_t len, const uint8_t* secret, const char* label,
                               const uint8_t* msgs, uint32_t msgLen, HashAlgorithmId hash,
                               LogBase& log) {
    LogContextExitor ctx(log, "DeriveKeyMsg", log.m_verboseLogging);
    const uint32_t hLen = hashLength(hash);
    uint8_t context[kMaxHashLen];
    hashBytesRaw(msgs, msgs != nullptr ? msgLen : 0, hash, context);
    return hkdfExpandLabel(out, len < 0 ? hLen : static_cast<uint32_t>(len), secret, hLen,
                           kLabelPrefix, label, context, hLen, hash);
}

bool TlsProtocol::deriveSecretToBuffer(HashAlgorithmId hash, int32_t len, const uint8_t* secret,
                                       const char* label, bool transcript, DataBuffer& out,
                                       LogBase& log) {
    const uint32_t n = len < 0 ? hashLength(hash) : static_cast<uint32_t>(len);
    out.m_secure = true;
    out.secureClear();
    if (!out.ensureCapacity(n < 64 ? 64 : n)) {
        return false;
    }
    if (!DeriveKey(out.getData(), static_cast<int32_t>(n), secret, label, hash, transcript, log)) {
        return false;
    }
    out.setSize(n);
    return true;
}

bool TlsProtocol::deriveKeyOrIv(DataBuffer& out, int32_t len, const uint8_t* secret,
                                const char* label, HashAlgorithmId hash, LogBase& log) {
    return deriveSecretToBuffer(hash, len, secret, label, false, out, log);
}

void TlsProtocol::tls13KeyAndIvLengths(int32_t& keyLen, int32_t& ivLen) const {
    keyLen = static_cast<int32_t>(m_suite.keyLen);
    // GCM takes a 12-byte IV; ChaCha20-Poly1305 the suite's fixed IV (12).
    ivLen = m_suite.cipherMode == tls::kModeGcm ? static_cast<int32_t>(tls::kAeadNonceLen)
                                                : static_cast<int32_t>(m_suite.fixedIvLen);
}

bool TlsProtocol::computeTls13KeyAndIv(const DataBuffer& secret, DataBuffer& key, DataBuffer& iv,
                                       LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    int32_t keyLen = 0;
    int32_t ivLen = 0;
    tls13KeyAndIvLengths(keyLen, ivLen);
    return secret.getSize() == hashLength(hash) &&
           deriveKeyOrIv(key, keyLen, secret.getData(), "key", hash, log) &&
           deriveKeyOrIv(iv, ivLen, secret.getData(), "iv", hash, log);
}

bool TlsProtocol::computeTls13KeysAndIvs(LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    if (m_clientTrafficSecret.getSize() != hLen || m_serverTrafficSecret.getSize() != hLen) {
        return false;
    }
    int32_t keyLen = 0;
    int32_t ivLen = 0;
    tls13KeyAndIvLengths(keyLen, ivLen);
    struct Step {
        const char* debugText;
        DataBuffer& out;
        int32_t len;
        const DataBuffer& secret;
        const char* label;
    };
    const Step steps[] = {
        {"derive the client key...", m_clientWriteKey, keyLen, m_clientTrafficSecret, "key"},
        {"derive the server key...", m_serverWriteKey, keyLen, m_serverTrafficSecret, "key"},
        {"derive the client IV...", m_clientWriteIv, ivLen, m_clientTrafficSecret, "iv"},
        {"derive the server IV...", m_serverWriteIv, ivLen, m_serverTrafficSecret, "iv"},
    };
    for (const Step& s : steps) {
        if (log.m_debugLogging) {
            log.logInfo(s.debugText);
        }
        if (!deriveKeyOrIv(s.out, s.len, s.secret.getData(), s.label, hash, log)) {
            return false;
        }
    }
    return true;
}

bool TlsProtocol::tls13NextTrafficSecret(DataBuffer& secret, LogBase& log) {
    CritSecExitor lock(this);
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    if (secret.getSize() != hLen) {
        log.logError("The traffic secret to update is not of the hash's length.");
        return false;
    }
    SecretBlock next;
    if (!DeriveKey(next.b, -1, secret.getData(), "traffic upd", hash, false, log)) {
        return false;
    }
    secret.m_secure = true;
    secret.secureClear();
    return secret.appendExact(next.b, hLen);
}

bool TlsProtocol::tls13UpdateTrafficKeys(bool writing, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "tls13UpdateTrafficKeys", log.m_verboseLogging);
    // The client writes with the client secret and reads with the server's.
    const bool clientSecret = writing != m_isServer;
    DataBuffer& secret = clientSecret ? m_clientTrafficSecret : m_serverTrafficSecret;
    DataBuffer& key = clientSecret ? m_clientWriteKey : m_serverWriteKey;
    DataBuffer& iv = clientSecret ? m_clientWriteIv : m_serverWriteIv;
    if (!tls13NextTrafficSecret(secret, log) || !computeTls13KeyAndIv(secret, key, iv, log)) {
        log.logError("Failed to derive the updated TLS 1.3 traffic keys.");
        return false;
    }
    TlsSecurityParams* params = TlsSecurityParams::createNew();
    if (params == nullptr) {
        return false;
    }
    if (!params->installKeys(m_suite, writing, key.getData(), key.getSize(), iv.getData(),
                             iv.getSize(), nullptr, 0, log)) {
        params->decRefCount();
        return false;
    }
    if (writing) {
        installOutgoingParams(params);
    } else {
        installIncomingParams(params);
    }
    return true;
}

bool TlsProtocol::compute_early_traffic_secret(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "compute_early_traffic_secret", log.m_debugLogging);
    const TlsCipherSuiteInfo* suite =
        m_serverHello != nullptr
            ? findCipherSuite(m_serverHello->m_cipherSuite[0], m_serverHello->m_cipherSuite[1])
            : nullptr;
    // A suite of an earlier version has no place in a TLS 1.3 key schedule.
    if (suite == nullptr || suite->keyExchange != tls::kKexTls13) {
        log.logError("Unable to find cipher suite indicated in ServerHello.");
        return false;
    }
    m_suite = *suite;
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    {
        LogContextExitor c(log, "DeriveEarlySecret", log.m_verboseLogging);
        if (!Tls13HkdfExtract(m_earlySecret, nullptr, 0, nullptr, 0, hash, log)) {
            log.logError("Failed to derive early secret.");
            return false;
        }
    }
    {
        LogContextExitor c(log, "DeriveHandshakeSecret", log.m_verboseLogging);
        SecretBlock derived;
        if (!DeriveKeyMsg(derived.b, -1, m_earlySecret, "derived", nullptr, 0, hash, log)) {
            log.logError("Failed to derive key msg");
            return false;
        }
        // An empty shared secret would make the handshake keys those of a
        // zero secret: refused.
        SecretBlock handshakeSecret;
        if (m_premasterSecret.getSize() == 0 ||
            !Tls13HkdfExtract(handshakeSecret.b, derived.b, hLen, m_premasterSecret.getData(),
                              m_premasterSecret.getSize(), hash, log)) {
            log.logError("Failed to handshake secret.");
            return false;
        }
        m_premasterSecret.secureClear();
        if (!m_premasterSecret.appendExact(handshakeSecret.b, hLen)) {
            return false;
        }
    }
    {
        LogContextExitor c(log, "DeriveTls13Keys", log.m_verboseLogging);
        if (m_premasterSecret.getSize() != hLen) {
            log.logError("Expected the premaster secret to be available at this point.");
            return false;
        }
        // RFC 8446 7.1: over ClientHello...ServerHello. Nothing follows the
        // ServerHello in the transcript yet: the record layer refuses bytes
        // after it in its record, and the keys are derived before the next
        // record is read.
        bool ok = false;
        {
            LogContextExitor c2(log, "DeriveClientHandshakeSecret", log.m_verboseLogging);
            ok = deriveSecretToBuffer(hash, -1, m_premasterSecret.getData(), "c hs traffic", true,
                                      m_clientTrafficSecret, log);
        }
        if (ok) {
            LogContextExitor c2(log, "DeriveServerHandshakeSecret", log.m_verboseLogging);
            ok = deriveSecretToBuffer(hash, -1, m_premasterSecret.getData(), "s hs traffic", true,
                                      m_serverTrafficSecret, log);
        }
        if (!ok || !computeTls13KeysAndIvs(log)) {
            log.logError("Failed to compute TLS13 keys.");
            return false;
        }
    }
    if (!installTls13KeysAndIvs(log)) {
        log.logError("Failed to install TLS13 keys after ServerHello.");
        return false;
    }
    // Handshake keys: what they protect is refused once the handshake is
    // over, and the application's keys take nothing before.
    m_records.markCurrentEpoch(kTlsEpochHandshake, false);
    return true;
}

bool TlsProtocol::tls13CheckServerFinished(const TlsFinished& fin, LogBase& log) {
    CritSecExitor lock(this);
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    if (fin.m_verifyDataLen != hLen) {
        log.logError("The verify data is not the expected size.");
        log.logDataUint32("verifyDataSz", fin.m_verifyDataLen);
        log.logDataUint32("hashSz", hLen);
        return false;
    }
    if (m_clientTrafficSecret.getSize() != hLen) {
        log.logError("The client secret is not yet calculated.");
        return false;
    }
    if (!deriveKeyOrIv(m_clientFinishedKey, -1, m_clientTrafficSecret.getData(), "finished", hash,
                       log)) {
        log.logError("Failed to derive TLS 1.3 client write MAC secret.");
        return false;
    }
    if (m_serverTrafficSecret.getSize() != hLen) {
        log.logError("The server secret is not yet calculated.");
        return false;
    }
    if (!deriveKeyOrIv(m_serverFinishedKey, -1, m_serverTrafficSecret.getData(), "finished", hash,
                       log)) {
        log.logError("Failed to derive TLS 1.3 server write MAC secret.");
        return false;
    }
    uint8_t digest[kMaxHashLen];
    transcriptHash(hash, m_lenBeforeFinished, digest);
    SecretBlock expected;
    if (!Hmac::hmacRaw(digest, hLen, m_serverFinishedKey.getData(), hLen, hash, expected.b) ||
        !ctEqual(expected.b, fin.m_verifyData, hLen)) {
        log.logError("Finished verify data does not match calculated verify data.");
        return false;
    }
    return true;
}

bool TlsProtocol::crypto_calcs_after_finished(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "crypto_calcs_after_finished");
    if (log.m_debugLogging) {
        log.logInfo("Derive master secret...");
    }
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    if (m_premasterSecret.getSize() != hLen) {
        log.logError("Failed to derive key for master secret.");
        return false;
    }
    SecretBlock derived;
    if (!DeriveKeyMsg(derived.b, -1, m_premasterSecret.getData(), "derived", nullptr, 0, hash,
                      log)) {
        log.logError("Failed to derive key for master secret.");
        return false;
    }
    SecretBlock master;
    if (!Tls13HkdfExtract(master.b, derived.b, hLen, nullptr, 0, hash, log)) {
        log.logError("Failed to derive master secret.");
        return false;
    }
    // RFC 8446 7.1: over ClientHello...server Finished, which ends its
    // record (the record layer refuses what would follow it there).
    bool ok = false;
    {
        LogContextExitor c(log, "DeriveClientTrafficSecret", log.m_verboseLogging);
        ok = deriveSecretToBuffer(hash, -1, master.b, "c ap traffic", true, m_clientTrafficSecret,
                                  log);
    }
    if (ok) {
        LogContextExitor c(log, "DeriveServerTrafficSecret", log.m_verboseLogging);
        ok = deriveSecretToBuffer(hash, -1, master.b, "s ap traffic", true, m_serverTrafficSecret,
                                  log);
    }
    if (!ok || !computeTls13KeysAndIvs(log)) {
        log.logError("Failed to compute TLS13 traffic keys.");
        return false;
    }
    return true;
}

bool TlsProtocol::tls13ClientVerifyData(uint8_t* out, uint32_t& outLen, LogBase& log) {
    CritSecExitor lock(this);
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    outLen = 0;
    if (out == nullptr || m_clientFinishedKey.getSize() != hLen) {
        log.logError("The client finished key is not yet calculated.");
        return false;
    }
    uint8_t digest[kMaxHashLen];
    transcriptHash(hash, m_handshakeMessages.getSize(), digest);
    if (!Hmac::hmacRaw(digest, hLen, m_clientFinishedKey.getData(), hLen, hash, out)) {
        return false;
    }
    outLen = hLen;
    return true;
}

bool TlsProtocol::installTls13KeysAndIvs(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "installTls13KeysAndIvs");
    if (!m_records.ensurePendingParams()) {
        return false;
    }
    if (m_clientWriteKey.getSize() != m_suite.keyLen) {
        log.logError("Client key size not equal to cipher suite defined key size.");
        log.logDataUint32("m_tls13_clientKey_size", m_clientWriteKey.getSize());
        return false;
    }
    if (m_serverWriteKey.getSize() != m_suite.keyLen) {
        log.logError("Server key size not equal to cipher suite defined key size.");
        return false;
    }
    if (m_suite.cipherMode != tls::kModeGcm && m_suite.cipherMode != tls::kModeChaChaPoly) {
        log.logInfo("TLS 1.3 cipher mode is not GCM or AEAD.");
    }
    if (m_suite.macLen != 0) {
        log.logError("Unexpected non-zero MAC key length for TLS 1.3 cipher suite.");
        return false;
    }
    if (!m_records.pendingWrite()->installKeys(m_suite, true, m_clientWriteKey.getData(),
                                               m_suite.keyLen, m_clientWriteIv.getData(),
                                               m_clientWriteIv.getSize(), nullptr, 0, log) ||
        !m_records.pendingRead()->installKeys(m_suite, false, m_serverWriteKey.getData(),
                                              m_suite.keyLen, m_serverWriteIv.getData(),
                                              m_serverWriteIv.getSize(), nullptr, 0, log)) {
        return false;
    }
    m_records.promotePendingRead();
    m_records.promotePendingWrite();
    return true;
}

}  // namespace zavora
