// Key derivation of SSL 3.0 and TLS 1.0 to 1.2: the PRFs as the negotiated
// version picks them, the master secret, the key block handed to the pending
// parameters, Finished verify data, the digest a ServerKeyExchange signature
// covers and the data kept for secure renegotiation.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/random/RandomSource.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsReader.h"

namespace zavora {

namespace {

constexpr HashAlgorithmId kMd5 = 5;
constexpr HashAlgorithmId kSha1 = 1;
constexpr uint32_t kMasterLen = 48;
constexpr uint32_t kRandomLen = 32;
constexpr uint32_t kKeyBlockLen = 256;
// MD5 followed by SHA-1: the 36-byte digests of the versions before 1.2.
constexpr uint32_t kMd5Sha1Len = 36;

// MD5 then SHA-1 of the same bytes (36 bytes into out).
void md5Sha1(const uint8_t* data, uint32_t len, uint8_t* out) {
    hashBytesRaw(data, len, kMd5, out);
    hashBytesRaw(data, len, kSha1, out + 16);
}

// The SSL 3.0 construction shared by the master secret and the key block:
// for i = 1, 2, ... MD5(secret + SHA-1(i times the letter 64 + i, secret,
// r1, r2)), 16 bytes each, until outLen bytes are written.
void ssl3Expand(const uint8_t* secret, uint32_t secretLen, const uint8_t* r1, const uint8_t* r2,
                uint8_t* out, uint32_t outLen) {
    uint8_t letters[16];
    uint8_t inner[20];
    for (uint32_t i = 1; (i - 1) * 16 < outLen && i <= 16; ++i) {
        std::memset(letters, static_cast<int>(64 + i), i);
        const uint8_t* sha[] = {letters, secret, r1, r2};
        const uint32_t shaLen[] = {i, secretLen, kRandomLen, kRandomLen};
        hashPieces(sha, shaLen, 4, kSha1, inner);
        const uint8_t* md5[] = {secret, inner};
        const uint32_t md5Len[] = {secretLen, sizeof inner};
        hashPieces(md5, md5Len, 2, kMd5, out + (i - 1) * 16);
    }
    os::secureZero(inner, sizeof inner);
}

}  // namespace

bool TlsProtocol::prf(const uint8_t* secret, uint32_t secretLen, const char* label,
                      const uint8_t* seed, uint32_t seedLen, uint8_t* out, uint32_t outLen) {
    if (m_negotiatedMinor == tls::kTls12) {
        return prfTls12(secret, secretLen, label, seed, seedLen, out, outLen);
    }
    return tls::prf10(secret, secretLen, label, seed, seedLen, out, outLen);
}

bool TlsProtocol::prfTls12(const uint8_t* secret, uint32_t secretLen, const char* label,
                           const uint8_t* seed, uint32_t seedLen, uint8_t* out, uint32_t outLen) {
    return tls::prf12(suiteHash(), secret, secretLen, label, seed, seedLen, out, outLen);
}

void TlsProtocol::transcriptHash(HashAlgorithmId hash, uint32_t len, uint8_t* out) const {
    if (len > m_handshakeMessages.getSize()) {
        len = m_handshakeMessages.getSize();
    }
    hashBytesRaw(m_handshakeMessages.getData(), len, hash, out);
}

namespace {

// The end of the first message of the type in a transcript of whole
// handshake messages; 0 when it holds none.
uint32_t transcriptEndOf(const DataBuffer& transcript, uint8_t type) {
    TlsReader r(transcript.getData(), transcript.getSize());
    while (!r.atEnd()) {
        uint32_t t = 0;
        TlsReader body;
        if (!r.u8(t) || !r.vector24(body)) {
            return 0;
        }
        if (t == type) {
            return r.position();
        }
    }
    return 0;
}

}  // namespace

bool TlsProtocol::computeSessionHash(DataBuffer& out) {
    out.m_secure = true;
    out.secureClear();
    uint8_t digest[kMaxHashLen];
    uint32_t len = kMd5Sha1Len;
    uint32_t whole = m_handshakeMessages.getSize();
    if (m_isServer) {
        // RFC 7627 3: the hash ends with the ClientKeyExchange; a server may
        // have read the CertificateVerify of the same record already.
        const uint32_t end = transcriptEndOf(m_handshakeMessages, tls::kClientKeyExchange);
        if (end != 0) {
            whole = end;
        }
    }
    if (m_negotiatedMinor >= tls::kTls12) {
        transcriptHash(suiteHash(), whole, digest);
        len = hashLength(suiteHash());
    } else {
        md5Sha1(m_handshakeMessages.getData(), whole, digest);
    }
    return out.appendExact(digest, len);
}

bool TlsProtocol::computeMasterSecret(LogBase& log) {
    CritSecExitor lock(this);
    if (m_serverHello == nullptr) {
        log.logError("Cannot compute master secret without ServerHello.");
        return false;
    }
    if (m_clientHello == nullptr) {
        log.logError("Cannot compute master secret without ClientHello.");
        return false;
    }
    const uint8_t* cr = clientRandom();
    if (cr == nullptr) {
        log.logError("Failed to get client random data for computing master secret.");
        return false;
    }
    const uint8_t* sr = getServerRandom(log);
    if (sr == nullptr) {
        log.logError("Failed to get server random data for computing master secret.");
        return false;
    }
    if (m_sessionReused) {
        return true;
    }
    if (m_checkPremasterVersion) {
        const uint8_t wantMajor = static_cast<uint8_t>(m_clientHello->m_majorVersion);
        const uint8_t wantMinor = static_cast<uint8_t>(m_clientHello->m_minorVersion);
        const DataBuffer& pre = m_premasterSecret;
        const bool matches =
            pre.getSize() >= 2 && pre.byteAt(0) == wantMajor && pre.byteAt(1) == wantMinor;
        if (!matches) {
            log.logError(
                "PreMasterSecret version number does not match what was in the ClientHello.");
            StringBuffer pair;
            pair.append("clientHello(");
            pair.appendUInt(wantMajor);
            pair.append(",");
            pair.appendUInt(wantMinor);
            pair.append(") != premaster(");
            pair.appendUInt(pre.getSize() >= 1 ? pre.byteAt(0) : 0);
            pair.append(",");
            pair.appendUInt(pre.getSize() >= 2 ? pre.byteAt(1) : 0);
            pair.append(")");
            log.logInfo(pair.getString());
            // RFC 5246 7.4.7.1: go on with a random premaster secret of the
            // right version, so that the handshake fails only at Finished.
            m_premasterSecret.secureClear();
            if (!m_premasterSecret.appendTwoBytes(wantMajor, wantMinor) ||
                !genRandomBytesLogged(kMasterLen - 2, m_premasterSecret, log)) {
                return false;
            }
            log.logInfo("Proceeding as described in section 7.4.7.1 of RFC 5256.");
        } else if (log.m_verboseLogging) {
            log.logInfo(
                "PreMasterSecret version number correctly matches what was in the ClientHello.");
        }
    }
    const uint8_t* pre = m_premasterSecret.getData();
    const uint32_t preLen = m_premasterSecret.getSize();
    uint8_t master[kMasterLen];
    bool ok = true;
    if (m_negotiatedMinor == tls::kSsl30) {
        ssl3Expand(pre, preLen, cr, sr, master, kMasterLen);
    } else if (m_serverHello->m_extendedMasterSecret) {
        DataBuffer sessionHash;
        ok = computeSessionHash(sessionHash) &&
             prf(pre, preLen, "extended master secret", sessionHash.getData(),
                 sessionHash.getSize(), master, kMasterLen);
    } else {
        uint8_t seed[2 * kRandomLen];
        std::memcpy(seed, cr, kRandomLen);
        std::memcpy(seed + kRandomLen, sr, kRandomLen);
        ok = prf(pre, preLen, "master secret", seed, sizeof seed, master, kMasterLen);
    }
    if (ok) {
        m_masterSecret.m_secure = true;
        m_masterSecret.secureClear();
        ok = m_masterSecret.appendExact(master, kMasterLen);
    }
    os::secureZero(master, sizeof master);
    m_premasterSecret.secureClear();
    return ok;
}

bool TlsProtocol::derive_keys(TlsEndpoint& ep, SocketParams& sp, bool asClient, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "derive_keys");
    const uint8_t* cr = clientRandom();
    if (cr == nullptr) {
        log.logError("Failed to get client random data for deriving keys.");
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    const uint8_t* sr = getServerRandom(log);
    if (sr == nullptr) {
        log.logError("Failed to get server random data for deriving keys.");
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    if (m_masterSecret.getSize() != kMasterLen) {
        log.logError("Master secret not set.");
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    uint8_t block[kKeyBlockLen];
    bool ok = true;
    if (m_negotiatedMinor == tls::kSsl30) {
        ssl3Expand(m_masterSecret.getData(), kMasterLen, sr, cr, block, kKeyBlockLen);
    } else {
        uint8_t seed[2 * kRandomLen];
        std::memcpy(seed, sr, kRandomLen);
        std::memcpy(seed + kRandomLen, cr, kRandomLen);
        ok = prf(m_masterSecret.getData(), kMasterLen, "key expansion", seed, sizeof seed, block,
                 kKeyBlockLen);
    }
    if (ok && (m_records.pendingRead() == nullptr || m_records.pendingWrite() == nullptr)) {
        ok = false;
    }
    if (ok) {
        // client MAC, server MAC, client key, server key, client IV, server IV.
        const TlsCipherSuiteInfo& s = m_suite;
        const uint8_t* clientMac = block;
        const uint8_t* serverMac = clientMac + s.macLen;
        const uint8_t* clientKey = serverMac + s.macLen;
        const uint8_t* serverKey = clientKey + s.keyLen;
        const uint8_t* clientIv = serverKey + s.keyLen;
        const uint8_t* serverIv = clientIv + s.fixedIvLen;
        if (2 * (s.macLen + s.keyLen + s.fixedIvLen) > kKeyBlockLen) {
            ok = false;
        } else {
            TlsSecurityParams& mine = *m_records.pendingWrite();
            TlsSecurityParams& theirs = *m_records.pendingRead();
            ok = mine.installKeys(s, true, asClient ? clientKey : serverKey, s.keyLen,
                                  asClient ? clientIv : serverIv, s.fixedIvLen,
                                  asClient ? clientMac : serverMac, s.macLen, log) &&
                 theirs.installKeys(s, false, asClient ? serverKey : clientKey, s.keyLen,
                                    asClient ? serverIv : clientIv, s.fixedIvLen,
                                    asClient ? serverMac : clientMac, s.macLen, log);
            // Not yet confirmed: the Finished messages check them.
            mine.m_epoch = kTlsEpochHandshake;
            theirs.m_epoch = kTlsEpochHandshake;
        }
    }
    os::secureZero(block, sizeof block);
    return ok;
}

bool TlsProtocol::ssl3FinishedHash(bool wholeTranscript, bool senderIsClient, LogBase& /*log*/,
                                   uint8_t* out, uint32_t& outLen) {
    if (out == nullptr || m_masterSecret.getSize() != kMasterLen) {
        return false;
    }
    uint32_t len = m_handshakeMessages.getSize();
    if (!wholeTranscript && m_lenBeforeFinished != 0 && m_lenBeforeFinished < len) {
        len = m_lenBeforeFinished;
    }
    uint8_t pad1[48];
    uint8_t pad2[48];
    std::memset(pad1, 0x36, sizeof pad1);
    std::memset(pad2, 0x5c, sizeof pad2);
    const uint8_t* sender = reinterpret_cast<const uint8_t*>(senderIsClient ? "CLNT" : "SRVR");
    const uint8_t* master = m_masterSecret.getData();
    uint8_t inner[20];
    // MD5 with pads of 48 bytes, then SHA-1 with pads of 40.
    struct Half {
        HashAlgorithmId hash;
        uint32_t padLen;
        uint32_t outLen;
    };
    constexpr Half kHalves[] = {{kMd5, 48, 16}, {kSha1, 40, 20}};
    uint32_t pos = 0;
    for (const Half& h : kHalves) {
        const uint8_t* in1[] = {m_handshakeMessages.getData(), sender, master, pad1};
        const uint32_t in1Len[] = {len, 4, kMasterLen, h.padLen};
        hashPieces(in1, in1Len, 4, h.hash, inner);
        const uint8_t* in2[] = {master, pad2, inner};
        const uint32_t in2Len[] = {kMasterLen, h.padLen, h.outLen};
        hashPieces(in2, in2Len, 3, h.hash, out + pos);
        pos += h.outLen;
    }
    os::secureZero(inner, sizeof inner);
    outLen = kMd5Sha1Len;
    return true;
}

bool TlsProtocol::calc_finished(TlsEndpoint& ep, SocketParams& sp, bool wholeTranscript,
                                bool clientLabel, LogBase& log, uint8_t* out, uint32_t& outLen) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "calc_finished");
    outLen = 0;
    if (out == nullptr) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    if (m_masterSecret.getSize() != kMasterLen) {
        log.logError("Master secret is not ready.");
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    bool ok = false;
    if (m_negotiatedMinor == tls::kSsl30) {
        ok = ssl3FinishedHash(wholeTranscript, clientLabel, log, out, outLen);
    } else {
        uint32_t len = m_handshakeMessages.getSize();
        if (!wholeTranscript && m_lenBeforeFinished != 0 && m_lenBeforeFinished < len) {
            len = m_lenBeforeFinished;
        }
        const char* label = clientLabel ? "client finished" : "server finished";
        uint8_t seed[kMaxHashLen];
        uint32_t seedLen = kMd5Sha1Len;
        uint32_t verifyLen = 12;
        if (m_negotiatedMinor >= tls::kTls12) {
            transcriptHash(suiteHash(), len, seed);
            seedLen = hashLength(suiteHash());
            verifyLen = m_suite.verifyDataLen;
        } else {
            md5Sha1(m_handshakeMessages.getData(), len, seed);
        }
        ok = verifyLen != 0 && verifyLen <= tls::kMaxFinishedLen &&
             prf(m_masterSecret.getData(), kMasterLen, label, seed, seedLen, out, verifyLen);
        if (ok) {
            outLen = verifyLen;
        }
    }
    if (!ok) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
    }
    return ok;
}

bool TlsProtocol::composeVerifyData(int32_t hashId, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "composeVerifyData");
    if (m_clientHello == nullptr) {
        log.logError("No client hello.");
        return false;
    }
    if (m_serverHello == nullptr) {
        log.logError("No server hello.");
        return false;
    }
    if (m_serverKeyExchange == nullptr) {
        log.logError("No server key exchange.");
        return false;
    }
    const DataBuffer& params = m_serverKeyExchange->m_signedParams;
    const uint8_t* in[] = {m_clientHello->m_random.getData(), m_serverHello->m_random.getData(),
                           params.getData()};
    const uint32_t inLen[] = {m_clientHello->m_random.getSize(), m_serverHello->m_random.getSize(),
                              params.getSize()};
    uint8_t digest[kMaxHashLen];
    uint32_t len = 0;
    if (m_negotiatedMinor >= tls::kTls12) {
        switch (hashId) {
            case 0:
                return true;
            case 1:
            case 2:
            case 3:
            case 5:
            case 7:
                hashPieces(in, inLen, 3, hashId, digest);
                len = hashLength(hashId);
                break;
            default:
                log.logDataLong("hashAlg", hashId);
                log.logError("Unsupported server key exchange hash algorithm");
                return false;
        }
    } else {
        hashPieces(in, inLen, 3, kMd5, digest);
        hashPieces(in, inLen, 3, kSha1, digest + 16);
        len = kMd5Sha1Len;
    }
    return out.appendExact(digest, len);
}

void TlsProtocol::saveSecureRenegInfo(bool fromServerHello, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "saveSecureRenegInfo");
    m_clientVerifyData.secureClear();
    m_serverVerifyData.secureClear();
    if (fromServerHello) {
        if (m_serverHello == nullptr) {
            log.logError("Server hello message is missing.");
            return;
        }
        m_peerRenegInfo = m_serverHello->m_renegInfo;
        log.logDataBool("serverHello_extRenegotiateInfo", m_peerRenegInfo);
    } else {
        if (m_clientHello == nullptr) {
            log.logError("Client hello message is missing.");
            return;
        }
        m_peerRenegInfo = m_clientHello->m_renegInfo;
        log.logDataBool("clientHello_extRenegotiateInfo", m_peerRenegInfo);
    }
    if (m_clientFinished == nullptr) {
        log.logError("No client_finished message available.");
        return;
    }
    (void)m_clientVerifyData.appendExact(m_clientFinished->m_verifyData,
                                         m_clientFinished->m_verifyDataLen);
    log.logDataUint32("clientFinishedVerifyDataSize", m_clientVerifyData.getSize());
    if (m_serverFinished == nullptr) {
        log.logError("No server_finished message available.");
        return;
    }
    (void)m_serverVerifyData.appendExact(m_serverFinished->m_verifyData,
                                         m_serverFinished->m_verifyDataLen);
    log.logDataUint32("serverFinishedVerifyDataSize", m_serverVerifyData.getSize());
}

}  // namespace zavora
