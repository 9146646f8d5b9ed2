// The TLS 1.3 key schedule of a full (EC)DHE handshake (RFC 8446 7.1): the
// early, handshake and master secrets, the traffic secrets, keys and IVs,
// the finished keys and their verify data, and the next traffic secrets of a
// key update. No PSK, early data, resumption or exporter secret.

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/Hmac.h"
#include "net/tls/TlsKeySchedule.h"

namespace zavora {

namespace {

// Carries a TLS 1.3 handshake from the shared secret to the application keys, with one set of
// members overwritten as it advances. tls13HandshakeSecrets turns the content of m_premasterSecret
// into the handshake secret and fills both traffic secrets. tls13CheckServerFinished must run
// while those are still the handshake ones, because it takes both finished keys from them.
// crypto_calcs_after_finished then replaces them, and the keys and IVs, with the application ones.
// The expansions go through DeriveKey or DeriveKeyMsg, which differ in the context they bind, and
// those with a transcript hash what m_handshakeMessages holds at the time of the call.
constexpr const char* kLabelPrefix = "tls13 ";

// A fixed buffer of secret bytes, zero-filled when it goes out of scope.
struct SecretBlock {
    // Sized for the largest hash, so one type serves whichever hash the suite selects; the
    // destructor also covers the early returns of the methods below.
    uint8_t b[kMaxHashLen] = {};
    ~SecretBlock() { os::secureZero(b, sizeof b); }
};

}  // namespace

// The length of secret is not passed but taken to be the hash's, so a caller must check that hLen
// bytes are there before handing over a bare pointer.
bool TlsKeySchedule::DeriveKey(uint8_t* out, int32_t len, const uint8_t* secret, const char* label,
                               HashAlgorithmId hash, bool transcript, LogBase& log) {
    LogContextExitor ctx(log, "DeriveKey", log.m_verboseLogging);
    const uint32_t hLen = hashLength(hash);
    uint8_t context[kMaxHashLen];
    uint32_t contextLen = 0;
    // Without the transcript contextLen stays 0 and hkdfExpandLabel does not read the unfilled
    // context. A 16-byte "key" then expands from 13 bytes of label data: 2 for the length, 1 + 9
    // for "tls13 key" and 1 for the empty context.
    if (transcript) {
        transcriptHash(hash, m_handshakeMessages.getSize(), context);
        contextLen = hLen;
    }
    return hkdfExpandLabel(out, len < 0 ? hLen : static_cast<uint32_t>(len), secret, hLen,
                           kLabelPrefix, label, context, contextLen, hash);
}

bool TlsKeySchedule::DeriveKeyMsg(uint8_t* out, int32_t len, const uint8_t* secret,
                                  const char* label, const uint8_t* msgs, uint32_t msgLen,
                                  HashAlgorithmId hash, LogBase& log) {
    LogContextExitor ctx(log, "DeriveKeyMsg", log.m_verboseLogging);
    const uint32_t hLen = hashLength(hash);
    uint8_t context[kMaxHashLen];
    // A null msgs counts as no messages whatever msgLen says. The context is then the hash of
    // empty input, hLen bytes long, which is not the zero-length context DeriveKey uses without a
    // transcript: the two give different secrets.
    hashBytesRaw(msgs, msgs != nullptr ? msgLen : 0, hash, context);
    return hkdfExpandLabel(out, len < 0 ? hLen : static_cast<uint32_t>(len), secret, hLen,
                           kLabelPrefix, label, context, hLen, hash);
}

// The buffer is wiped before the derivation reads secret, so secret must not point into out.
bool TlsKeySchedule::deriveSecretToBuffer(HashAlgorithmId hash, int32_t len, const uint8_t* secret,
                                          const char* label, bool transcript, DataBuffer& out,
                                          LogBase& log) {
    const uint32_t n = len < 0 ? hashLength(hash) : static_cast<uint32_t>(len);
    out.m_secure = true;
    out.secureClear();
    // DeriveKey writes through the raw pointer, so the room has to exist beforehand.
    if (!out.ensureCapacity(n < 64 ? 64 : n)) {
        return false;
    }
    if (!DeriveKey(out.getData(), static_cast<int32_t>(n), secret, label, hash, transcript, log)) {
        return false;
    }
    // The size is set only once the bytes are there. After a failure the buffer stays empty, and
    // the length checks of the later steps refuse it.
    out.setSize(n);
    return true;
}

bool TlsKeySchedule::deriveKeyOrIv(DataBuffer& out, int32_t len, const uint8_t* secret,
                                   const char* label, HashAlgorithmId hash, LogBase& log) {
    return deriveSecretToBuffer(hash, len, secret, label, false, out, log);
}

void TlsKeySchedule::tls13KeyAndIvLengths(int32_t& keyLen, int32_t& ivLen) const {
    keyLen = static_cast<int32_t>(m_suite.keyLen);
    // GCM takes a 12-byte IV; ChaCha20-Poly1305 the suite's fixed IV (12).
    ivLen = m_suite.cipherMode == tls::kModeGcm ? static_cast<int32_t>(tls::kAeadNonceLen)
                                                : static_cast<int32_t>(m_suite.fixedIvLen);
}

// Serves a key update, where the other direction must keep its key and IV. The length check comes
// first because the derivations read a full hash length from the secret.
bool TlsKeySchedule::computeTls13KeyAndIv(const DataBuffer& secret, DataBuffer& key, DataBuffer& iv,
                                          LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    int32_t keyLen = 0;
    int32_t ivLen = 0;
    tls13KeyAndIvLengths(keyLen, ivLen);
    return secret.getSize() == hashLength(hash) &&
           deriveKeyOrIv(key, keyLen, secret.getData(), "key", hash, log) &&
           deriveKeyOrIv(iv, ivLen, secret.getData(), "iv", hash, log);
}

bool TlsKeySchedule::computeTls13KeysAndIvs(LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    // Both secrets are checked before anything is written, so a missing one leaves the four keys
    // and IVs as they were. A failure further down can leave some of them already replaced.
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

bool TlsKeySchedule::tls13NextTrafficSecret(DataBuffer& secret, LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    if (secret.getSize() != hLen) {
        log.logError("The traffic secret to update is not of the hash's length.");
        return false;
    }
    // The new secret needs a place of its own: the old one is the input of the derivation and is
    // wiped only after it has succeeded.
    SecretBlock next;
    if (!DeriveKey(next.b, -1, secret.getData(), "traffic upd", hash, false, log)) {
        return false;
    }
    secret.m_secure = true;
    secret.secureClear();
    return secret.appendExact(next.b, hLen);
}

bool TlsKeySchedule::tls13UpdateTrafficSecret(bool client, LogBase& log) {
    DataBuffer& secret = client ? m_clientTrafficSecret : m_serverTrafficSecret;
    DataBuffer& key = client ? m_clientWriteKey : m_serverWriteKey;
    DataBuffer& iv = client ? m_clientWriteIv : m_serverWriteIv;
    // The order matters: the key and IV come from the secret that has just been moved on. If their
    // derivation fails the secret has already advanced, so a repeated call would skip one
    // generation.
    return tls13NextTrafficSecret(secret, log) && computeTls13KeyAndIv(secret, key, iv, log);
}

bool TlsKeySchedule::tls13HandshakeSecrets(LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    {
        LogContextExitor c(log, "DeriveEarlySecret", log.m_verboseLogging);
        // With neither salt nor key material, Tls13HkdfExtract uses a hash length of zero bytes
        // for each. The result fills all 48 bytes of m_earlySecret for SHA-384 and the first 32
        // for SHA-256.
        if (!Tls13HkdfExtract(m_earlySecret, nullptr, 0, nullptr, 0, hash, log)) {
            log.logError("Failed to derive early secret.");
            return false;
        }
    }
    {
        LogContextExitor c(log, "DeriveHandshakeSecret", log.m_verboseLogging);
        SecretBlock derived;
        // This value is the salt of the next extract, which chains the handshake secret to the
        // early secret.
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
        // From here the buffer holds the handshake secret, whose length is the hash's: a 32-byte
        // shared secret becomes 48 bytes with SHA-384. The step cannot be repeated, since a second
        // call would take the handshake secret for a shared secret.
        m_premasterSecret.secureClear();
        if (!m_premasterSecret.appendExact(handshakeSecret.b, hLen)) {
            return false;
        }
    }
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
        // The client's and the server's secret come from the same handshake secret and the same
        // transcript; only the label sets them apart.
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
    return true;
}

bool TlsKeySchedule::tls13CheckServerFinished(const TlsFinished& fin, LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    // Checked before any key is derived, because the comparison at the end reads hLen bytes and
    // must cover the whole received value.
    if (fin.m_verifyDataLen != hLen) {
        log.logError("The verify data is not the expected size.");
        log.logDataUint32("verifyDataSz", fin.m_verifyDataLen);
        log.logDataUint32("hashSz", hLen);
        return false;
    }
    // Each side's finished key from its handshake traffic secret (RFC 8446
    // 4.4.4), the client's first.
    const auto finishedKey = [&](const DataBuffer& secret, DataBuffer& key, const char* missing,
                                 const char* failed) {
        if (secret.getSize() != hLen) {
            log.logError(missing);
            return false;
        }
        if (!deriveKeyOrIv(key, -1, secret.getData(), "finished", hash, log)) {
            log.logError(failed);
            return false;
        }
        return true;
    };
    // The client's key is derived now although only the server's is used here: the handshake
    // traffic secret it comes from is overwritten by crypto_calcs_after_finished, and
    // tls13ClientVerifyData needs the key later.
    if (!finishedKey(m_clientTrafficSecret, m_clientFinishedKey,
                     "The client secret is not yet calculated.",
                     "Failed to derive TLS 1.3 client write MAC secret.") ||
        !finishedKey(m_serverTrafficSecret, m_serverFinishedKey,
                     "The server secret is not yet calculated.",
                     "Failed to derive TLS 1.3 server write MAC secret.")) {
        return false;
    }
    uint8_t digest[kMaxHashLen];
    // The digest stops at the mark set before the Finished was appended, since verify data cannot
    // cover the message that carries it.
    transcriptHash(hash, m_lenBeforeFinished, digest);
    SecretBlock expected;
    // The finished key is the HMAC key and the digest the message. The comparison takes constant
    // time, so its duration does not tell how many leading bytes matched.
    if (!Hmac::hmacRaw(digest, hLen, m_serverFinishedKey.getData(), hLen, hash, expected.b) ||
        !ctEqual(expected.b, fin.m_verifyData, hLen)) {
        log.logError("Finished verify data does not match calculated verify data.");
        return false;
    }
    return true;
}

bool TlsKeySchedule::crypto_calcs_after_finished(LogBase& log) {
    LogContextExitor ctx(log, "crypto_calcs_after_finished");
    if (log.m_debugLogging) {
        log.logInfo("Derive master secret...");
    }
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    // The buffer must hold the handshake secret by now, so tls13HandshakeSecrets has to have run.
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
    // No key material enters at this stage: the null input stands for a hash length of zero bytes,
    // and the secrecy comes from the salt alone.
    if (!Tls13HkdfExtract(master.b, derived.b, hLen, nullptr, 0, hash, log)) {
        log.logError("Failed to derive master secret.");
        return false;
    }
    // RFC 8446 7.1: over ClientHello...server Finished, which ends its
    // record (the record layer refuses what would follow it there).
    bool ok = false;
    {
        LogContextExitor c(log, "DeriveClientTrafficSecret", log.m_verboseLogging);
        // Overwrites the handshake traffic secret. The whole transcript is hashed, so the server's
        // Finished must already be appended and the client's must not be.
        ok = deriveSecretToBuffer(hash, -1, master.b, "c ap traffic", true, m_clientTrafficSecret,
                                  log);
    }
    if (ok) {
        LogContextExitor c(log, "DeriveServerTrafficSecret", log.m_verboseLogging);
        ok = deriveSecretToBuffer(hash, -1, master.b, "s ap traffic", true, m_serverTrafficSecret,
                                  log);
    }
    // The handshake keys and IVs are replaced here. Whatever still has to be protected with them,
    // such as the client's own Finished, needs them taken beforehand.
    if (!ok || !computeTls13KeysAndIvs(log)) {
        log.logError("Failed to compute TLS13 traffic keys.");
        return false;
    }
    return true;
}

bool TlsKeySchedule::tls13ClientVerifyData(uint8_t* out, uint32_t& outLen, LogBase& log) {
    const HashAlgorithmId hash = suiteHash();
    const uint32_t hLen = hashLength(hash);
    // Set first, so that each failure reports a length of zero.
    outLen = 0;
    // The length check also enforces the order of calls, as the key is filled by
    // tls13CheckServerFinished. It does not depend on the current traffic secrets, so this works
    // before or after the application secrets are derived.
    if (out == nullptr || m_clientFinishedKey.getSize() != hLen) {
        log.logError("The client finished key is not yet calculated.");
        return false;
    }
    uint8_t digest[kMaxHashLen];
    // The client's Finished must not be in the transcript yet, while anything the client sent
    // before it must be, or the server will compute a different value.
    transcriptHash(hash, m_handshakeMessages.getSize(), digest);
    if (!Hmac::hmacRaw(digest, hLen, m_clientFinishedKey.getData(), hLen, hash, out)) {
        return false;
    }
    outLen = hLen;
    return true;
}

}  // namespace zavora
