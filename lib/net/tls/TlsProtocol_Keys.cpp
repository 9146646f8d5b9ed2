// The engine's side of the key schedule of SSL 3.0 and TLS 1.0 to 1.2: the
// hellos' randoms handed to it, the key block cut into the pending
// parameters, the alerts a failed step sends, the digest a ServerKeyExchange
// signature covers and the data kept for secure renegotiation.

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

namespace {

// These ids follow the numbering hashPieces takes, not the wire's: here MD5 is 5 and SHA-1 is 1,
// while in a handshake message 1 means md5 and 2 means sha1.
constexpr HashAlgorithmId kMd5 = 5;
constexpr HashAlgorithmId kSha1 = 1;
// Holds the share of both directions, so one side's MAC key, cipher key and fixed IV may come to
// 128 bytes at most.
constexpr uint32_t kKeyBlockLen = 256;
// MD5 followed by SHA-1: the 36-byte digests of the versions before 1.2.
constexpr uint32_t kMd5Sha1Len = 36;

}  // namespace

// Has to succeed before derive_keys, which refuses to go on until m_keys holds a master secret.
// Both hellos must be stored by then, as the client's version and the extended master secret flag
// are read from them. No alert is sent here; a failure shows only in the return value.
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
    // A resumed session computes nothing: its master secret must already be in m_keys, or
    // derive_keys will refuse. The randoms are checked first because the key block needs them in
    // either case.
    if (m_sessionReused) {
        return true;
    }
    // The version compared is the one the ClientHello offered, not the negotiated one, because RSA
    // key exchange puts the offered version into the premaster secret.
    if (m_checkPremasterVersion &&
        !m_keys.checkPremasterVersion(static_cast<uint8_t>(m_clientHello->m_majorVersion),
                                      static_cast<uint8_t>(m_clientHello->m_minorVersion), log)) {
        return false;
    }
    return m_keys.computeMasterSecret(cr, sr, m_serverHello->m_extendedMasterSecret, m_isServer);
}

// Fills the pending read and write parameters from a single key block. asClient says which side
// this end plays, and so which half of the block it writes with. A missing random or master secret
// sends a fatal alert before the return.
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
    if (!m_keys.hasMasterSecret()) {
        log.logError("Master secret not set.");
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    uint8_t block[kKeyBlockLen];
    bool ok = m_keys.keyBlock(cr, sr, block, kKeyBlockLen);
    if (ok && (m_records.pendingRead() == nullptr || m_records.pendingWrite() == nullptr)) {
        ok = false;
    }
    if (ok) {
        // client MAC, server MAC, client key, server key, client IV, server IV.
        const TlsCipherSuiteInfo& s = m_suite;
        // With macLen 20, keyLen 16 and fixedIvLen 16 the six parts start at 0, 20, 40, 56, 72 and
        // 88 and end at 104. An AEAD suite with macLen 0 has both MAC pointers and clientKey at
        // offset 0.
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
            // The write side takes this end's keys and the read side the peer's, so the two ends
            // mirror each other. Swapping one pair alone would leave the peer unable to read what
            // is sent.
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
    // Failures after the block is filled set ok instead of returning, so that every path comes
    // through here and no key material stays on the stack.
    os::secureZero(block, sizeof block);
    return ok;
}

// The size of out is not passed in, so the caller must provide room for the longest verify data:
// 36 bytes in SSL 3.0, against 12 in TLS 1.0 to 1.2. outLen is zeroed first, so an early refusal
// leaves no stale length behind.
bool TlsProtocol::calc_finished(TlsEndpoint& ep, SocketParams& sp, bool wholeTranscript,
                                bool clientLabel, LogBase& log, uint8_t* out, uint32_t& outLen) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "calc_finished");
    outLen = 0;
    if (out == nullptr) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    if (!m_keys.hasMasterSecret()) {
        log.logError("Master secret is not ready.");
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    const bool ok = m_keys.finishedVerifyData(wholeTranscript, clientLabel, log, out, outLen);
    if (!ok) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
    }
    return ok;
}

// Appends the digest to out without clearing it, so the caller should pass an empty buffer. hashId
// counts only from TLS 1.2 on; earlier versions ignore it.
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
    // The order client random, server random, parameters is fixed by the protocol, and inLen must
    // list the sizes in the same order.
    const uint8_t* in[] = {m_clientHello->m_random.getData(), m_serverHello->m_random.getData(),
                           params.getData()};
    const uint32_t inLen[] = {m_clientHello->m_random.getSize(), m_serverHello->m_random.getSize(),
                              params.getSize()};
    uint8_t digest[kMaxHashLen];
    uint32_t len = 0;
    if (m_negotiatedMinor >= tls::kTls12) {
        switch (hashId) {
            // Succeeds with nothing appended, so a caller has to expect an empty out for this id.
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
        // MD5 fills bytes 0 to 15 and SHA-1 the 20 bytes from 16 on, which gives kMd5Sha1Len.
        hashPieces(in, inLen, 3, kSha1, digest + 16);
        len = kMd5Sha1Len;
    }
    return out.appendExact(digest, len);
}

// fromServerHello picks the hello whose renegotiation flag describes the peer. The verify data
// comes from the stored Finished messages, so both must have been kept before this call if both
// values are wanted.
void TlsProtocol::saveSecureRenegInfo(bool fromServerHello, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "saveSecureRenegInfo");
    DataBuffer& clientVerifyData = m_keys.clientVerifyData();
    DataBuffer& serverVerifyData = m_keys.serverVerifyData();
    // Clearing comes before the checks, so a missing message leaves a value empty rather than left
    // over from an earlier handshake.
    clientVerifyData.secureClear();
    serverVerifyData.secureClear();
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
    // Without the client's Finished both values stay empty, even if the server's is there; the
    // renegotiation flag set above is kept.
    if (m_clientFinished == nullptr) {
        log.logError("No client_finished message available.");
        return;
    }
    (void)clientVerifyData.appendExact(m_clientFinished->m_verifyData,
                                       m_clientFinished->m_verifyDataLen);
    log.logDataUint32("clientFinishedVerifyDataSize", clientVerifyData.getSize());
    if (m_serverFinished == nullptr) {
        log.logError("No server_finished message available.");
        return;
    }
    (void)serverVerifyData.appendExact(m_serverFinished->m_verifyData,
                                       m_serverFinished->m_verifyDataLen);
    log.logDataUint32("serverFinishedVerifyDataSize", serverVerifyData.getSize());
}

}  // namespace zavora
