// The server handshake (SSL 3.0 to TLS 1.2): reading and parsing the
// ClientHello, the choice of version and suite, the server's flight up to
// ServerHelloDone (with DHE or ECDHE parameters signed by the RSA server key
// and an optional CertificateRequest), the client's flight (certificate,
// key exchange, CertificateVerify, ChangeCipherSpec, Finished) and the
// server's Finished. Renegotiation started by either side runs the same path.

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/containers/zvStringTable.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/ZavoraDh.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrngR250.h"
#include "net/conn/RefPin.h"
#include "net/conn/TlsEndpoint.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// ConnectFailReason codes of the server handshake.
constexpr uint32_t kFailInternal = 100;
constexpr uint32_t kFailReadMore = 109;
constexpr uint32_t kFailCcsOrFinishedNotSent = 114;
constexpr uint32_t kFailBadClientFinished = 116;
constexpr uint32_t kFailVersion = 117;
constexpr uint32_t kFailServerHello = 118;
constexpr uint32_t kFailNoClientHello = 119;
constexpr uint32_t kFailFlight = 120;
constexpr uint32_t kFailClientCert = 121;
constexpr uint32_t kFailCertUrl = 122;
constexpr uint32_t kFailKeyExchange = 123;
constexpr uint32_t kFailCertVerify = 124;

constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertUnsupportedCertificate = 43;
constexpr uint8_t kAlertCertificateUnknown = 46;
constexpr uint8_t kAlertInsufficientSecurity = 71;

constexpr HashAlgorithmId kHashSha1 = 1;
constexpr HashAlgorithmId kHashSha256 = 7;

void setFail(SocketParams& sp, uint32_t code) { sp.m_connectFailReason = static_cast<int32_t>(code); }
void setFailIfUnset(SocketParams& sp, uint32_t code) {
    if (sp.m_connectFailReason == 0) {
        setFail(sp, code);
    }
}

bool appendBe24(DataBuffer& out, uint32_t v) {
    return out.appendByte(static_cast<uint8_t>(v >> 16)) &&
           out.appendUint16Be(static_cast<uint16_t>(v & 0xFFFF));
}

// Named curves the server offers for ECDHE, in its order of preference.
struct ServerCurve {
    uint32_t id;
    const char* name;
};
constexpr ServerCurve kServerCurves[] = {
    {23, "secp256r1"}, {24, "secp384r1"}, {25, "secp521r1"}, {22, "secp256k1"}};

bool clientOffersCurve(const TlsClientHello& hello, uint32_t id) {
    switch (id) {
        case 23:
            return hello.m_groupSecp256r1;
        case 24:
            return hello.m_groupSecp384r1;
        case 25:
            return hello.m_groupSecp521r1;
        case 22:
            return hello.m_groupSecp256k1;
        default:
            return false;
    }
}

bool isEcdhe(uint32_t kex) { return kex == tls::kKexEcdheRsa || kex == tls::kKexEcdheEcdsa; }
bool isDhe(uint32_t kex) { return kex == tls::kKexDheRsa || kex == 5; }

}  // namespace

void TlsProtocol::releaseServerKeys() {
    delete m_serverDhKey;
    m_serverDhKey = nullptr;
    delete m_serverEcKey;
    m_serverEcKey = nullptr;
}

// ==== Entry points ====

bool TlsProtocol::serverHandshake(bool renegotiating, bool clientInitiated, _clsTls& settings,
                                  TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                  CertChainRef* chain, LogBase& log) {
    if (!isValidObject()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "serverHandshake");
    StringBuffer jsonPath;
    jsonPath.setString(m_jsonPath.getString());
    jsonPath.append(".params");
    if (chain != nullptr) {
        chain->incRefCount();
        if (m_serverCertChain != nullptr) {
            m_serverCertChain->decRefCount();
        }
        m_serverCertChain = chain;
    }
    m_minRsaKeyBits = static_cast<uint32_t>(settings.minAcceptableRsaSize);
    settings.negotiatedTlsVersion.clear();
    settings.negotiatedCipherSuite.clear();
    setAllowedVersions(settings.allowedTlsVersions, jsonPath, log);
    m_isServer = true;
    if (!ensureTlsSettings()) {
        return false;
    }
    if (m_tlsSettings != &settings) {
        m_tlsSettings->copyTlsSettings(settings);
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    const bool paused = pm != nullptr && pm->m_pausePercent;
    if (pm != nullptr) {
        pm->m_pausePercent = true;
    }
    const bool ok = serverHandshake2(renegotiating, renegotiating && !clientInitiated, ep, settings,
                                     timeoutMs, sp, log);
    if (pm != nullptr) {
        pm->m_pausePercent = paused;
    }
    m_handshakeMessages.clear();
    m_lenBeforeCertVerify = 0;
    m_lenBeforeFinished = 0;
    releaseServerKeys();
    return ok;
}

bool TlsProtocol::svrReadMore(TlsIncomingSummary& summary, bool stopAtCcs, TlsEndpoint& ep,
                              uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (!readHandshakeMessages(summary, stopAtCcs, ep, timeoutMs, sp, log)) {
        setFailIfUnset(sp, kFailReadMore);
        return false;
    }
    return true;
}

bool TlsProtocol::serverHandshake2(bool renegotiating, bool sendHelloRequest, TlsEndpoint& ep,
                                   _clsTls& settings, uint32_t timeoutMs, SocketParams& sp,
                                   LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "serverHandshake2");
    m_isServer = true;
    m_handshakeComplete = false;
    m_lastAlertLevel = 0;
    m_lastAlertDescrip = 0;
    const bool helloWaiting = peekHandshakeType() == tls::kClientHello;
    TlsClientHello* waitingHello = nullptr;
    if (helloWaiting) {
        // A client-started renegotiation: the ClientHello is queued and its
        // bytes are the transcript's start.
        waitingHello = static_cast<TlsClientHello*>(dequeueNextMessage(log));
    }
    clearHandshakeMessages();
    if (!helloWaiting) {
        m_handshakeQueue.removeAllObjects();
        m_handshakeMessages.clear();
        m_lenBeforeCertVerify = 0;
        m_lenBeforeFinished = 0;
    } else {
        m_clientHello = waitingHello;
    }
    m_peerCloseNotify = false;
    sp.m_receivedCloseNotify = false;
    m_ccsReceived = false;
    releaseServerKeys();
    if (!helloWaiting) {
        setRecordState(TlsRecordState::ServerAwaitClientHello, log);
    }
    if (sendHelloRequest) {
        log.logInfo("Sending HelloRequest...");
        DataBuffer req;
        const uint8_t bytes[4] = {0, 0, 0, 0};
        if (!req.append(bytes, 4) ||
            !sendHandshakeMessages(req, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                   log)) {
            log.logError("Failed to send HelloRequest.");
            return false;
        }
    }
    if (log.m_verboseLogging) {
        log.logDataBool("bInitialHandshake", !renegotiating);
    }
    if (!svrReadClientHello(renegotiating, ep, timeoutMs, sp, log)) {
        log.logError("Failed to receive ClientHello.");
        setFailIfUnset(sp, kFailNoClientHello);
        return false;
    }
    if (!svrChooseProtocolVersion(ep, sp, log)) {
        log.logError("Unable to agree on a TLS protocol version.");
        setFail(sp, kFailVersion);
        return false;
    }
    if (!buildServerHello(settings, log)) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        setFail(sp, kFailServerHello);
        return false;
    }
    if (!ensureTlsSettings()) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        setFail(sp, kFailInternal);
        return false;
    }
    recordNegotiatedNames(settings);
    recordNegotiatedNames(*m_tlsSettings);
    {
        DataBuffer flight;
        flight.m_secure = true;
        if (!compileToServerHelloDone(flight, log) || !m_handshakeMessages.appendDb(flight)) {
            // The client would otherwise wait for a flight that never comes.
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            setFail(sp, kFailFlight);
            return false;
        }
        if (!sendHandshakeMessages(flight, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs,
                                   sp, log)) {
            setFailIfUnset(sp, kFailFlight);
            return false;
        }
        log.logInfo("Sent handshake messages up to and including ServerHelloDone.");
        flight.secureClear();
        // A CertificateRequest went out exactly when there are CA names.
        const bool certRequested =
            m_acceptableCaNames != nullptr && m_acceptableCaNames->numStrings() > 0;
        setRecordState(certRequested ? TlsRecordState::ServerAwaitCertificate
                                     : TlsRecordState::ServerAwaitKeyExchange,
                       log);
    }
    TlsIncomingSummary summary;
    if (!svrReadMore(summary, false, ep, timeoutMs, sp, log)) {
        return false;
    }
    bool gotCert = false;
    if (peekHandshakeType() == tls::kCertificate) {
        LogContextExitor cctx(log, "handleClientCert");
        if (!svrProcessCertificate(ep, sp, log)) {
            setFail(sp, kFailClientCert);
            return false;
        }
        gotCert = m_clientCertificates != nullptr && m_clientCertificates->numCerts() > 0;
        if (!svrReadMore(summary, false, ep, timeoutMs, sp, log)) {
            return false;
        }
    } else if (peekHandshakeType() == tls::kCertificateUrl) {
        LogContextExitor cctx(log, "handleClientCertUrl");
        log.logInfo("Logging received client certificate URL....");
        TlsHandshakeMessage* url = dequeueNextMessage(log);
        if (url != nullptr) {
            url->decRefCount();
        }
        if (!svrReadMore(summary, false, ep, timeoutMs, sp, log)) {
            return false;
        }
    }
    if (!gotCert && m_acceptableCaNames != nullptr && m_acceptableCaNames->numStrings() > 0) {
        log.logError("The server requires a valid client cert, but the client provided none.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailClientCert);
        return false;
    }
    if (peekHandshakeType() != tls::kClientKeyExchange) {
        log.logError("Expected to receive the ClientKeyExchange message.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        setFail(sp, tls::kFailUnexpectedMessage);
        return false;
    }
    if (!svrProcessClientKeyExchange(ep, sp, log)) {
        setFail(sp, kFailKeyExchange);
        return false;
    }
    if (!svrReadMore(summary, true, ep, timeoutMs, sp, log)) {
        return false;
    }
    const bool clientSentCerts = gotCert;
    if (m_handshakeQueue.getSize() != 0 || clientSentCerts) {
        // A client that sent a certificate proves it holds the key.
        if (peekHandshakeType() != tls::kCertificateVerify) {
            if (clientSentCerts) {
                log.logError("Client certificate was not followed by CertificateVerify.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                setFail(sp, kFailCertVerify);
            } else {
                log.logError("Expected CertificateVerify.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                setFail(sp, tls::kFailUnexpectedMessage);
            }
            return false;
        }
        if (!svrProcessCertificateVerify(ep, sp, log)) {
            setFail(sp, kFailCertVerify);
            return false;
        }
        if (!svrReadMore(summary, true, ep, timeoutMs, sp, log)) {
            return false;
        }
    }
    if (!m_ccsReceived) {
        log.logError("Did not receive the expected ChangeCipherSpec");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        setFail(sp, tls::kFailUnexpectedMessage);
        return false;
    }
    log.logInfo("ChangeCipherSpec has been received.");
    if (!derive_keys(ep, sp, false, log)) {
        log.logError("Failed to derive keys.");
        setFail(sp, kFailInternal);
        return false;
    }
    log.logInfo("Derived keys.");
    installIncomingParams(m_pendingRead);
    m_pendingRead = TlsSecurityParams::createNew();
    log.logInfo("Installed new incoming security params.");
    summary.ccsSeen = false;
    if (!readHandshakeMessages(summary, false, ep, timeoutMs, sp, log)) {
        log.logError("Failed to read the HANDSHAKE_FINISHED message.");
        setFailIfUnset(sp, kFailReadMore);
        return false;
    }
    if (peekHandshakeType() != tls::kFinished) {
        log.logError("Expected FINISHED message from client, but received something else.");
        log.logDataLong("handshakeMessageType", peekHandshakeType());
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        setFail(sp, tls::kFailUnexpectedMessage);
        return false;
    }
    log.logInfo("Dequeue the FINISHED message...");
    TlsFinished* fin = dequeueFinished(log);
    if (m_clientFinished != nullptr) {
        m_clientFinished->decRefCount();
    }
    m_clientFinished = fin;
    uint8_t expected[tls::kMaxFinishedLen];
    uint32_t expectedLen = 0;
    if (fin == nullptr ||
        !calc_finished(ep, sp, false, true, log, expected, expectedLen)) {
        log.logError("Failed to calculate expected FINISHED verify data.");
        setFail(sp, kFailInternal);
        return false;
    }
    if (fin->m_verifyDataLen != expectedLen ||
        std::memcmp(fin->m_verifyData, expected, expectedLen) != 0) {
        log.logError("Verify data in client FINISHED message is invalid.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailBadClientFinished);
        return false;
    }
    log.logInfo("Sending ChangeCipherSpec...");
    if (!sendChangeCipherSpec(ep, timeoutMs, sp, log)) {
        log.logError("Failed to send ChangeCipherSpec");
        setFailIfUnset(sp, kFailCcsOrFinishedNotSent);
        return false;
    }
    log.logInfo("Sent ChangeCipherSpec message.");
    installOutgoingParams(m_pendingWrite);
    m_pendingWrite = TlsSecurityParams::createNew();
    log.logInfo("Installed new outgoing security params.");
    if (!buildFinished(ep, sp, false, log)) {
        log.logError("Failed to build server Finished message");
        setFail(sp, kFailInternal);
        return false;
    }
    log.logInfo("Sending FINISHED message..");
    if (!sendFinished(false, ep, timeoutMs, sp, log)) {
        log.logError("Failed to send server Finished message.");
        setFailIfUnset(sp, kFailCcsOrFinishedNotSent);
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Sent FINISHED message..");
        log.logInfo("Handshake completed successfully.");
    }
    m_handshakeComplete = true;
    setRecordState(TlsRecordState::ServerEstablished, log);
    saveSecureRenegInfo(false, log);
    return true;
}

// ==== ClientHello ====

bool TlsProtocol::svrReadClientHello(bool renegotiating, TlsEndpoint& ep, uint32_t timeoutMs,
                                     SocketParams& sp, LogBase& log) {
    if (m_clientHello == nullptr) {
        if (peekHandshakeType() != tls::kClientHello) {
            LogContextExitor ctx(log, "readHandshakeMessages");
            TlsIncomingSummary summary;
            if (!readHandshakeMessages(summary, false, ep, timeoutMs, sp, log)) {
                return false;
            }
            if (summary.ccsSeen || m_ccsReceived) {
                log.logError("Received ChangeCipherSpec while trying to read ClientHello.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
        }
        if (peekHandshakeType() != tls::kClientHello) {
            log.logError("Expected ClientHello but did not receive it.");
            (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
            return false;
        }
        m_clientHello = static_cast<TlsClientHello*>(dequeueNextMessage(log));
        log.logInfo("Dequeued ClientHello message.");
    }
    const TlsClientHello& hello = *m_clientHello;
    // RFC 5746 3.6 and 3.7: the renegotiation_info must be empty on a first
    // handshake and carry our saved client verify data on a renegotiation.
    if (!renegotiating) {
        if (hello.m_renegInfo && hello.m_renegData.getSize() != 0) {
            log.logError("Client renegotiation verify data does not match.");
            log.logDataUint32("receivedVerifyDataSize", hello.m_renegData.getSize());
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            return false;
        }
    } else if (!hello.m_renegInfo) {
        log.logError("Client does not support the secure renegotiation_info extension.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    } else if (hello.m_renegData.getSize() != m_clientVerifyData.getSize() ||
               m_clientVerifyData.getSize() == 0 ||
               std::memcmp(hello.m_renegData.getData(), m_clientVerifyData.getData(),
                           m_clientVerifyData.getSize()) != 0) {
        log.logError("Client renegotiation verify data does not match.");
        log.logDataUint32("receivedVerifyDataSize", hello.m_renegData.getSize());
        log.logDataHexDb("receivedVerifyData", hello.m_renegData);
        log.logDataHexDb("savedClientVerifyData", m_clientVerifyData);
        log.logDataHexDb("savedServerVerifyData", m_serverVerifyData);
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    } else {
        log.logInfo("Client renegotiation verify data is correct.");
    }
    if (log.m_verboseLogging) {
        log.logInfo("Received ClientHello!");
    }
    return true;
}

bool TlsProtocol::processClientHello(const uint8_t* msg, uint32_t len, TlsEndpoint& ep,
                                     SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processClientHello");
    auto refuse = [&](const char* text) {
        log.logError(text);
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    };
    if (len == 0) {
        return refuse("Zero-length ClientHello");
    }
    if (len < 34) {
        return refuse("ClientHello too short (1).");
    }
    if (len == 34) {
        return refuse("ClientHello too short (2).");
    }
    RefPin<TlsClientHello> pin = RefPin<TlsClientHello>::adopt(TlsClientHello::createNew());
    TlsClientHello* hello = pin.get();
    if (hello == nullptr) {
        return false;
    }
    hello->m_majorVersion = msg[0];
    hello->m_minorVersion = msg[1];
    if (log.m_verboseLogging) {
        log.logDataLong("MajorVersion", msg[0]);
        log.logDataLong("MinorVersion", msg[1]);
    }
    if (!hello->m_random.append(msg + 2, 32)) {
        return false;
    }
    uint32_t pos = 34;
    const uint32_t sidLen = msg[pos++];
    if (log.m_verboseLogging) {
        log.logDataUint32("SessionIdLen", sidLen);
    }
    if (sidLen > len - pos) {
        return refuse("ClientHello too short (3).");
    }
    if (!hello->m_sessionId.append(msg + pos, sidLen)) {
        return false;
    }
    pos += sidLen;
    if (len - pos < 2) {
        return refuse("ClientHello too short (4).");
    }
    const uint32_t suitesLen = loadBe16(msg + pos);
    pos += 2;
    if (suitesLen > len - pos) {
        return refuse("ClientHello too short (5).");
    }
    if (!hello->m_cipherSuites.append(msg + pos, suitesLen & ~1u)) {
        return false;
    }
    for (uint32_t i = 0; i + 1 < suitesLen; i += 2) {
        if (msg[pos + i] == 0x00 && msg[pos + i + 1] == 0xFF) {
            hello->m_emptyRenegScsv = true;
            log.logInfo("Client sent TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
        } else if (log.m_verboseLogging) {
            const TlsCipherSuiteInfo* row = findCipherSuite(msg[pos + i], msg[pos + i + 1]);
            if (row != nullptr) {
                log.logData("cipherSuite", row->name);
            }
        }
    }
    pos += suitesLen;
    if (len - pos < 1 || msg[pos] > len - pos - 1) {
        return refuse("ClientHello too short (6).");
    }
    const uint32_t numComp = msg[pos++];
    if (!hello->m_compressionMethods.append(msg + pos, numComp)) {
        return false;
    }
    pos += numComp;
    if (len - pos >= 3) {
        const uint32_t extLen = loadBe16(msg + pos);
        pos += 2;
        if (log.m_verboseLogging) {
            log.logDataUint32("clientHelloExtensionsLen", extLen);
        }
        if (extLen > len - pos) {
            return refuse("ClientHello extensions length too long.");
        }
        if (extLen <= 3) {
            return refuse("ClientHello extensions length too short.");
        }
        const uint32_t end = pos + extLen;
        while (end - pos >= 4) {
            const uint32_t type = loadBe16(msg + pos);
            const uint32_t n = loadBe16(msg + pos + 2);
            pos += 4;
            if (n > end - pos) {
                return refuse("Specific ClientHello extension length too long.");
            }
            const uint8_t* d = msg + pos;
            pos += n;
            if (log.m_verboseLogging) {
                getHelloExtensionName(type, n, log);
            }
            switch (type) {
                case 5:
                    hello->m_statusRequest = true;
                    break;
                case 13:
                    hello->m_sigAlgs = true;
                    break;
                case 65281:
                    hello->m_renegInfo = true;
                    if (n >= 1 && d[0] == n - 1) {
                        if (!hello->m_renegData.append(d + 1, n - 1)) {
                            return false;
                        }
                    } else {
                        log.logError("Error in renegotiate extension data.");
                    }
                    break;
                case 10:
                    if (n >= 2) {
                        const uint32_t listLen = loadBe16(d);
                        for (uint32_t i = 2; i + 1 < n && i < listLen + 2; i += 2) {
                            switch (loadBe16(d + i)) {
                                case 23:
                                    hello->m_groupSecp256r1 = true;
                                    break;
                                case 24:
                                    hello->m_groupSecp384r1 = true;
                                    break;
                                case 25:
                                    hello->m_groupSecp521r1 = true;
                                    break;
                                case 22:
                                    hello->m_groupSecp256k1 = true;
                                    break;
                                default:
                                    break;
                            }
                        }
                    }
                    break;
                default:
                    break;
            }
        }
    }
    if (log.m_verboseLogging) {
        log.logInfo("Queueing ClientHello message.");
        log.logInfo("ClientHello is OK.");
    }
    return queueMessage(pin.release());
}

// ==== Version and suite ====

bool TlsProtocol::svrChooseProtocolVersion(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    if (m_clientHello == nullptr) {
        log.logError("No ClientHello available.");
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    if (m_clientHello->m_majorVersion != 3) {
        log.logError("Unexpected SSL/TLS major version number.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    const int32_t clientMinor = static_cast<int32_t>(m_clientHello->m_minorVersion);
    if (!m_exactVersion) {
        if (clientMinor < m_minMinorVersion) {
            log.logError("Server requires higher TLS version than what client can accept.");
            log.logDataLong("minMinorVersion", m_minMinorVersion);
            log.logDataLong("clientMaxMinorVersion", clientMinor);
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            return false;
        }
        m_negotiatedMajor = 3;
        m_negotiatedMinor = clientMinor;
    } else {
        if (clientMinor < m_reqMinorVersion) {
            log.logError("Server requires higher TLS version than what client can accept.");
            log.logDataLong("reqMinorVersion", m_reqMinorVersion);
            log.logDataLong("clientMaxMinorVersion", clientMinor);
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            return false;
        }
        m_negotiatedMajor = static_cast<uint32_t>(m_reqMajorVersion);
        m_negotiatedMinor = m_reqMinorVersion;
    }
    return true;
}

bool TlsProtocol::chooseSuiteIfOffered(const TlsCipherSuiteInfo& row, LogBase& log) {
    if (m_clientHello == nullptr || m_serverHello == nullptr) {
        log.logError("Cannot pick cipher suite, internal error.");
        return false;
    }
    // No TLS 1.3 path and only RSA signatures on this side.
    if (row.keyExchange == tls::kKexTls13 || row.keyExchange == tls::kKexEcdheEcdsa) {
        return false;
    }
    // AEAD suites and SHA-256 MACs exist only from TLS 1.2 on.
    if (m_negotiatedMinor < tls::kTls12 &&
        (row.cipherMode != tls::kModeCbc && row.cipherMode != tls::kModeStream)) {
        return false;
    }
    if (m_negotiatedMinor < tls::kTls12 && row.macHashId != 1 && row.macHashId != 5) {
        return false;
    }
    const DataBuffer& offered = m_clientHello->m_cipherSuites;
    const uint8_t hi = static_cast<uint8_t>(row.suiteId >> 8);
    const uint8_t lo = static_cast<uint8_t>(row.suiteId & 0xFF);
    for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
        if (offered.getData()[i] == hi && offered.getData()[i + 1] == lo) {
            m_serverHello->m_cipherSuite[0] = hi;
            m_serverHello->m_cipherSuite[1] = lo;
            if (log.m_verboseLogging) {
                log.logData("chosenCipherSuite", row.name);
            }
            m_suite = row;
            return true;
        }
    }
    return false;
}

bool TlsProtocol::chooseSuiteByCipher(uint32_t bulkCipher, uint32_t keyLen, LogBase& log) {
    for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
        const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
        if (row.bulkCipher == bulkCipher && row.keyLen == keyLen &&
            chooseSuiteIfOffered(row, log)) {
            return true;
        }
    }
    return false;
}

bool TlsProtocol::buildServerHello(_clsTls& settings, LogBase& log) {
    LogContextExitor ctx(log, "buildServerHello");
    if (m_clientHello == nullptr) {
        log.logError("Cannot build ServerHello, no ClientHello is available.");
        return false;
    }
    if (m_negotiatedMajor < 3) {
        log.logError("SSL v2.0 not supported.");
        return false;
    }
    if (m_negotiatedMinor > tls::kTls12) {
        m_negotiatedMinor = tls::kTls12;
        log.logInfo("Choosing TLS 1.2");
    } else if (log.m_verboseLogging) {
        static const char* const kNames[] = {"Choosing SSL 3.0", "Choosing TLS 1.0",
                                             "Choosing TLS 1.1", "Choosing TLS 1.2"};
        log.logInfo(kNames[m_negotiatedMinor < 0 ? 0 : m_negotiatedMinor]);
    }
    if (m_serverHello != nullptr) {
        m_serverHello->decRefCount();
    }
    m_serverHello = TlsServerHello::createNew();
    if (m_serverHello == nullptr) {
        return false;
    }
    m_serverHello->m_majorVersion = m_negotiatedMajor;
    m_serverHello->m_minorVersion = static_cast<uint32_t>(m_negotiatedMinor);
    if (!createRandom(m_serverHello->m_random, log)) {
        return false;
    }
    bool chosen = false;
    StringBuffer allowed;
    allowed.setString(settings.allowedCiphers.getUtf8());
    allowed.trim();
    if (allowed.getSize() == 0) {
        log.logInfo("Allowing all default SSL/TLS cipher suites.");
        for (uint32_t i = 0; i < kNumTlsCipherSuites && !chosen; ++i) {
            const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
            if (row.cipherMode == tls::kModeGcm &&
                !(m_reqMajorVersion > 2 && m_reqMinorVersion > 2)) {
                continue;
            }
            chosen = chooseSuiteIfOffered(row, log);
        }
    } else {
        allowed.toUpperCase();
        _zvStringTable* names = _zvStringTable::createNew();
        if (names == nullptr) {
            return false;
        }
        (void)names->splitAndAppend(allowed.getString(), ',', false, false);
        log.logDataSb("allowedTlsCiphers", allowed);
        for (int32_t i = 0; i < names->numStrings() && !chosen; ++i) {
            StringBuffer name;
            (void)names->getStringUtf8(i, name);
            name.trim();
            if (name.beginsWith("TLS_")) {
                for (uint32_t k = 0; k < kNumTlsCipherSuites && !chosen; ++k) {
                    if (name.equals(tlsCipherSuites[k].name)) {
                        chosen = chooseSuiteIfOffered(tlsCipherSuites[k], log);
                    }
                }
            } else if (name.equals("RC4") || name.equals("ARC4") || name.equals("ARCFOUR")) {
                chosen = chooseSuiteByCipher(tls::kCipherRc4, 16, log);
            } else if (name.equals("3DES-CBC") || name.equals("3DES")) {
                chosen = chooseSuiteByCipher(tls::kCipher3Des, 24, log);
            } else if (name.equals("AES128-CBC") || name.equals("AES128")) {
                chosen = chooseSuiteByCipher(tls::kCipherAes, 16, log);
            } else if (name.equals("AES256-CBC") || name.equals("AES256")) {
                chosen = chooseSuiteByCipher(tls::kCipherAes, 32, log);
            } else if (name.equals("AES")) {
                chosen = chooseSuiteByCipher(tls::kCipherAes, 32, log) ||
                         chooseSuiteByCipher(tls::kCipherAes, 16, log);
            } else {
                log.logDataSb("unrecognizedAllowedCipher", name);
            }
        }
        ZavoraObject::deleteObject(names);
    }
    if (!chosen) {
        log.logError("Unable to select suitable cipher suite.");
        return false;
    }
    const DataBuffer& comp = m_clientHello->m_compressionMethods;
    bool nullComp = false;
    for (uint32_t i = 0; i < comp.getSize(); ++i) {
        nullComp = nullComp || comp.getData()[i] == 0;
    }
    if (!nullComp) {
        log.logError("Unable to select suitable compression method.");
        return false;
    }
    m_serverHello->m_compressionMethod = 0;
    return true;
}

// ==== The server's flight ====

bool TlsProtocol::compileServerHello(DataBuffer& out, LogBase& log) {
    if (m_serverHello == nullptr || m_clientHello == nullptr) {
        return false;
    }
    const TlsServerHello& h = *m_serverHello;
    DataBuffer body;
    bool ok = body.appendByte(static_cast<uint8_t>(h.m_majorVersion)) &&
              body.appendByte(static_cast<uint8_t>(h.m_minorVersion)) && body.appendDb(h.m_random) &&
              body.appendByte(0) && body.append(h.m_cipherSuite, 2) &&
              body.appendByte(h.m_compressionMethod);
    if (m_clientHello->m_renegInfo || m_clientHello->m_emptyRenegScsv) {
        DataBuffer ext;
        const uint32_t renegLen = m_clientVerifyData.getSize() + m_serverVerifyData.getSize();
        const bool renegotiating = m_clientHello->m_renegData.getSize() != 0;
        const uint32_t dataLen = renegotiating ? renegLen : 0;
        ok = ok && ext.appendUint16Be(0xff01) &&
             ext.appendUint16Be(static_cast<uint16_t>(dataLen + 1)) &&
             ext.appendByte(static_cast<uint8_t>(dataLen));
        if (renegotiating) {
            ok = ok && ext.appendDb(m_clientVerifyData) && ext.appendDb(m_serverVerifyData);
        }
        if (isEcdhe(m_suite.keyExchange)) {
            const uint8_t formats[6] = {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00};
            ok = ok && ext.append(formats, 6);
        }
        ok = ok && body.appendUint16Be(static_cast<uint16_t>(ext.getSize())) && body.appendDb(ext);
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ServerHelloSize", body.getSize());
    }
    return ok && out.appendByte(tls::kServerHello) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

bool TlsProtocol::compileToServerHelloDone(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "compileToServerHelloDone");
    if (!compileServerHello(out, log)) {
        return false;
    }
    DataBuffer certs;
    if (!buildCertificatesMessage(m_serverCertChain, certs, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("numCerts", m_serverCertChain != nullptr ? m_serverCertChain->numCerts() : 0);
        log.logDataUint32("CertificateSize", certs.getSize());
    }
    if (!out.appendByte(tls::kCertificate) || !appendBe24(out, certs.getSize()) ||
        !out.appendDb(certs)) {
        return false;
    }
    if (isEcdhe(m_suite.keyExchange)) {
        if (!addServerEcDheEx(out, log)) {
            return false;
        }
    } else if (isDhe(m_suite.keyExchange)) {
        if (!addServerDheEx(out, log)) {
            return false;
        }
    }
    const int32_t numCas = m_acceptableCaNames != nullptr ? m_acceptableCaNames->numStrings() : 0;
    if (numCas > 0) {
        log.logDataLong("NumAcceptableCaDNs", numCas);
        log.logInfo("Sending a CertificateRequest.");
        DataBuffer req;
        bool ok = req.appendByte(2) && req.appendByte(1) && req.appendByte(2);
        if (m_negotiatedMinor >= tls::kTls12) {
            const uint8_t pairs[6] = {0, 4, 4, 1, 2, 1};
            ok = ok && req.append(pairs, 6);
        }
        DataBuffer names;
        for (int32_t i = 0; ok && i < numCas; ++i) {
            StringBuffer dn;
            DataBuffer der;
            ok = m_acceptableCaNames->getStringUtf8(i, dn) && dnTextToDer(dn.getString(), der, log) &&
                 names.appendUint16Be(static_cast<uint16_t>(der.getSize())) && names.appendDb(der);
            if (ok) {
                log.logDataSb("AcceptableCA", dn);
            }
        }
        ok = ok && req.appendUint16Be(static_cast<uint16_t>(names.getSize())) &&
             req.appendDb(names);
        if (!ok || !out.appendByte(tls::kCertificateRequest) || !appendBe24(out, req.getSize()) ||
            !out.appendDb(req)) {
            return false;
        }
        if (log.m_verboseLogging) {
            log.logDataUint32("CertificateRequestSize", req.getSize());
        }
    } else if (m_acceptableCaNames != nullptr) {
        if (log.m_verboseLogging) {
            log.logInfo("Not sending a CertificateRequest because app did not provide acceptable DN's");
        }
    } else {
        log.logInfo("Not sending a CertificateRequest.");
    }
    const uint8_t done[4] = {tls::kServerHelloDone, 0, 0, 0};
    return out.append(done, 4);
}

bool TlsProtocol::svrSignKeyExchange(DataBuffer& out, LogBase& log) {
    // out holds the message body so far (the signed parameters).
    const bool tls12 = m_negotiatedMinor >= tls::kTls12;
    DataBuffer digest;
    if (!composeVerifyData(tls12 ? kHashSha256 : 0, digest, log)) {
        return false;
    }
    if (m_serverCertChain == nullptr) {
        log.logError("No server cert chain.");
        return false;
    }
    DataBuffer keyDer;
    keyDer.m_secure = true;
    if (!m_serverCertChain->getPrivateKeyDer(0, keyDer, log) || keyDer.getSize() == 0) {
        log.logError("Failed to get the server certificate private key.");
        return false;
    }
    rsa_key key;
    if (!key.loadRsaDer(keyDer, log)) {
        log.logError("Invalid private key DER.");
        log.logError("Non-RSA keys not supported.");
        return false;
    }
    if (!ensureTlsSettings() ||
        !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
        return false;
    }
    DataBuffer sig;
    bool ok = false;
    if (tls12) {
        ok = padAndSignHash(digest.getData(), digest.getSize(), 1, kHashSha256, 0, key, 1, true,
                            sig, log);
    } else {
        ok = signSslSig(digest.getData(), digest.getSize(), key, sig, log);
    }
    if (!ok) {
        return false;
    }
    if (tls12 && !(out.appendByte(4) && out.appendByte(1))) {
        return false;
    }
    return out.appendUint16Be(static_cast<uint16_t>(sig.getSize())) && out.appendDb(sig);
}

bool TlsProtocol::addServerEcDheEx(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "addServerEcDheEx");
    const ServerCurve* curve = nullptr;
    for (const ServerCurve& c : kServerCurves) {
        if (clientOffersCurve(*m_clientHello, c.id)) {
            curve = &c;
            break;
        }
    }
    if (curve == nullptr) {
        log.logError("Client does not support any ECC curves supported by this server.");
        return false;
    }
    log.logData("namedCurve", curve->name);
    releaseServerKeys();
    m_serverEcKey = new (std::nothrow) _zvEccKey();
    if (m_serverEcKey == nullptr) {
        return false;
    }
    _zvPrngR250 rng;
    DataBuffer point;
    if (!m_serverEcKey->generateNewKey_ecc(curve->name, rng, log) ||
        !tlsEcPointBytes(*m_serverEcKey, point) || point.getSize() > 255) {
        return false;
    }
    if (m_serverKeyExchange != nullptr) {
        m_serverKeyExchange->decRefCount();
    }
    m_serverKeyExchange = TlsServerKeyExchange::createNew();
    if (m_serverKeyExchange == nullptr) {
        return false;
    }
    TlsServerKeyExchange& ske = *m_serverKeyExchange;
    ske.m_ecdhe = true;
    ske.m_namedCurve = curve->id;
    ske.m_ecPointLen = point.getSize();
    std::memcpy(ske.m_ecPoint, point.getData(), point.getSize());
    DataBuffer& params = ske.m_signedParams;
    if (!params.appendByte(3) || !params.appendUint16Be(static_cast<uint16_t>(curve->id)) ||
        !params.appendByte(static_cast<uint8_t>(point.getSize())) || !params.appendDb(point)) {
        return false;
    }
    DataBuffer body;
    if (!body.appendDb(params) || !svrSignKeyExchange(body, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ServerKeyExchangeSize", body.getSize());
    }
    return out.appendByte(tls::kServerKeyExchange) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

bool TlsProtocol::addServerDheEx(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "addServerDheEx");
    releaseServerKeys();
    m_serverDhKey = new (std::nothrow) ZavoraDh();
    if (m_serverDhKey == nullptr || !m_serverDhKey->useOakleyGroup(14) ||
        !m_serverDhKey->create_E(2048, log)) {
        return false;
    }
    if (m_serverKeyExchange != nullptr) {
        m_serverKeyExchange->decRefCount();
    }
    m_serverKeyExchange = TlsServerKeyExchange::createNew();
    if (m_serverKeyExchange == nullptr) {
        return false;
    }
    TlsServerKeyExchange& ske = *m_serverKeyExchange;
    if (!m_serverDhKey->p.toBigEndian(ske.m_dhP) || !m_serverDhKey->g.toBigEndian(ske.m_dhG) ||
        !m_serverDhKey->e.toBigEndian(ske.m_dhYs)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("e_numBytes", ske.m_dhYs.getSize());
    }
    DataBuffer& params = ske.m_signedParams;
    for (const DataBuffer* v : {&ske.m_dhP, &ske.m_dhG, &ske.m_dhYs}) {
        if (!params.appendUint16Be(static_cast<uint16_t>(v->getSize())) || !params.appendDb(*v)) {
            return false;
        }
    }
    DataBuffer body;
    if (!body.appendDb(params) || !svrSignKeyExchange(body, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ServerKeyExchangeSize", body.getSize());
    }
    return out.appendByte(tls::kServerKeyExchange) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

// ==== The client's flight ====

bool TlsProtocol::svrProcessCertificate(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    if (m_clientCertificates != nullptr) {
        m_clientCertificates->decRefCount();
        m_clientCertificates = nullptr;
    }
    TlsHandshakeMessage* msg = dequeueCertificate(log);
    if (msg == nullptr) {
        log.logError("Expected Certificates, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    m_clientCertificates = static_cast<TlsCertificates*>(msg);
    if (log.m_verboseLogging) {
        log.logInfo("Logging received client certificates....");
        logCertificates(m_clientCertificates, log);
    }
    if (m_acceptableCaNames != nullptr && m_acceptableCaNames->numStrings() > 0) {
        if (m_clientCertificates->numCerts() == 0) {
            // An empty Certificate is the client declining; step 8 refuses it.
            return true;
        }
        (void)orderCertificateChain(m_clientCertificates, log);
        if (!validateCerts(m_clientCertificates, true, m_tlsSettings, log)) {
            log.logError("Client certificate not verified.");
            (void)sendFatalAlert(sp, kAlertUnsupportedCertificate, ep, log);
            return false;
        }
    } else {
        log.logInfo(
            "The acceptable client cert DN authorities is empty.  Client certs from any authority "
            "will be accepted.");
    }
    return true;
}

bool TlsProtocol::svrProcessCertificateVerify(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "svrProcessCertificateVerify");
    TlsHandshakeMessage* msg = dequeueCertificateVerify(log);
    if (msg == nullptr) {
        log.logError("Expected CertifificateVerify, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    RefPin<TlsHandshakeMessage> pin = RefPin<TlsHandshakeMessage>::adopt(msg);
    const TlsCertificateVerify& cv = *static_cast<TlsCertificateVerify*>(msg);
    const bool tls12 = m_negotiatedMinor >= tls::kTls12;
    HashAlgorithmId hash = 0;
    if (tls12) {
        switch (cv.m_hashAlg) {
            case 1:
                hash = 5;
                break;
            case 2:
                hash = kHashSha1;
                break;
            case 4:
                hash = kHashSha256;
                break;
            case 5:
                hash = 2;
                break;
            case 6:
                hash = 3;
                break;
            default:
                log.logDataLong("unsupportedHashAlg", static_cast<int32_t>(cv.m_hashAlg));
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
        }
    }
    uint8_t digest[kMaxHashLen];
    uint32_t digestLen = 0;
    if (!calcCertVerify(false, false, digest, digestLen, hash, log)) {
        log.logError("Failed to calculate the certificate verify message.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    if (m_clientCertificates == nullptr) {
        log.logError("Unable to check CertificateVerify message: did not receive client certificate.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    ZavoraX509* cert = TlsCertificates::certAt(m_clientCertificates, 0, log);
    if (cert == nullptr) {
        log.logError("Unable to check CertificateVerify message: no client certificate.");
        (void)sendFatalAlert(sp, kAlertCertificateUnknown, ep, log);
        return false;
    }
    DataBuffer keyDer;
    rsa_key key;
    if (!cert->x509_getPublicKey(keyDer, log)) {
        log.logError("Failed to get public key from client certificate.");
        log.logError("Non-RSA keys not supported.");
        (void)sendFatalAlert(sp, kAlertCertificateUnknown, ep, log);
        return false;
    }
    if (!key.loadRsaDer(keyDer, log)) {
        log.logError("Invalid public key DER.");
        (void)sendFatalAlert(sp, kAlertCertificateUnknown, ep, log);
        return false;
    }
    if (!ensureTlsSettings() ||
        !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
        (void)sendFatalAlert(sp, kAlertInsufficientSecurity, ep, log);
        return false;
    }
    bool valid = false;
    bool ran = false;
    const uint8_t* sig = cv.m_signature.getData();
    const uint32_t sigLen = cv.m_signature.getSize();
    if (tls12) {
        // The expected PKCS #1 v1.5 block for the hash the client named,
        // compared whole.
        ran = verifyHash(sig, sigLen, digest, digestLen, hash, 1, hash, valid, key, 0, log);
        if (!ran) {
            log.logError("Failed to unsign CertificateVerify signature.");
            log.logError(
                "It is likely the wrong certificate, and thus the wrong public key was used to "
                "unsign/verify this signature.");
        }
    } else {
        ran = verifySslSig(sig, sigLen, digest, digestLen, valid, key, log);
        if (!ran) {
            log.logError("Failed to decode CertificateVerify signature.");
        }
    }
    if (!ran || !valid) {
        if (ran) {
            log.logError("CertificateVerify signature is invalid.");
        }
        (void)sendFatalAlert(sp, kAlertBadCertificate, ep, log);
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("CertificateVerify signature is valid.");
    }
    return true;
}

bool TlsProtocol::processClientKeyExchange(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processClientKeyExchange");
    if (len < 2) {
        log.logError("Zero-length ClientKeyExchange message");
        return false;
    }
    const bool ecdhe = isEcdhe(m_suite.keyExchange);
    const uint32_t skip = ecdhe ? 1 : 2;
    TlsClientKeyExchange* cke = TlsClientKeyExchange::createNew();
    if (cke == nullptr) {
        return false;
    }
    if (!cke->m_exchangeKeys.append(msg + skip, len - skip)) {
        cke->decRefCount();
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo(ecdhe ? "Queueing ClientKeyExchange ECDHE message."
                          : "Queueing ClientKeyExchange message.");
        log.logDataUint32("ClientKeyExchangeMsgLen", len);
        log.logDataUint32("exchangeKeysLen", len - skip);
    }
    return queueMessage(cke);
}

bool TlsProtocol::svrProcessClientKeyExchange(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "svrProcessClientKeyExchange");
    if (m_clientHello == nullptr) {
        log.logError("Cannot process the ClientKeyExchange without a previous ClientHello.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    if (peekHandshakeType() != tls::kClientKeyExchange) {
        log.logError("Expected ClientKeyExchange, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    if (m_clientKeyExchange != nullptr) {
        m_clientKeyExchange->decRefCount();
    }
    m_clientKeyExchange = static_cast<TlsClientKeyExchange*>(dequeueNextMessage(log));
    log.logInfo("Dequeued ClientKeyExchange message.");
    const DataBuffer& keys = m_clientKeyExchange->m_exchangeKeys;
    m_premasterSecret.secureClear();
    m_premasterSecret.m_secure = true;
    bool computed = false;
    if (isEcdhe(m_suite.keyExchange)) {
        if (m_serverKeyExchange == nullptr || m_serverEcKey == nullptr) {
            log.logError("Missing server ECC key exchange info.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        m_checkPremasterVersion = false;
        const char* name = getCurveName(m_serverKeyExchange->m_namedCurve);
        _zvEccKey client;
        if (name == nullptr ||
            !tlsEcPublicKeyFromPoint(name, keys.getData(), keys.getSize(), client, log)) {
            log.logError("Failed to load clients's ECDH public key.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        computed = m_serverEcKey->sharedSecret(client, m_premasterSecret, log);
    } else if (isDhe(m_suite.keyExchange)) {
        if (m_serverKeyExchange == nullptr || m_serverDhKey == nullptr) {
            log.logError("Missing server key exchange info.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        m_checkPremasterVersion = false;
        ZavoraBignum yc;
        if (!yc.fromBigEndian(keys.getData(), keys.getSize()) || !m_serverDhKey->computeK(yc) ||
            !m_serverDhKey->K.toBigEndian(m_premasterSecret)) {
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            return false;
        }
        computed = true;
    } else {
        log.logInfo("Decrypting encrypted pre-master secret...");
        log.logDataUint32("EncryptedPreMasterSecretLen", keys.getSize());
        if (m_serverCertChain == nullptr) {
            log.logError("No server cert chain.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        DataBuffer keyDer;
        keyDer.m_secure = true;
        if (!m_serverCertChain->getPrivateKeyDer(0, keyDer, log) || keyDer.getSize() == 0) {
            log.logError("Server certificate does not have a private key.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        rsa_key key;
        if (!key.loadRsaDer(keyDer, log)) {
            log.logError("Failed to parse RSA DER key.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        if (!ensureTlsSettings() ||
            !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
            (void)sendFatalAlert(sp, kAlertInsufficientSecurity, ep, log);
            return false;
        }
        computed = decryptAndUnpad(keys.getData(), keys.getSize(), nullptr, 0, 1, 1, 1, false, key,
                                   1, true, m_premasterSecret, log);
        if (computed && m_premasterSecret.getSize() != 48) {
            log.logError("Premaster secret size is not 48.");
            computed = false;
        }
    }
    if (!computed) {
        // RFC 5246 7.4.7.1: go on with a random premaster secret; the
        // Finished check fails instead, so a padding oracle learns nothing.
        m_premasterSecret.secureClear();
        m_premasterSecret.m_secure = true;
        if (!m_premasterSecret.appendByte(static_cast<uint8_t>(m_clientHello->m_majorVersion)) ||
            !m_premasterSecret.appendByte(static_cast<uint8_t>(m_clientHello->m_minorVersion)) ||
            !genRandomBytesLogged(46, m_premasterSecret, log)) {
            return false;
        }
        m_checkPremasterVersion = true;
        log.logError(
            "Failed to decrypt premaster secret, but proceeding as described in section 7.4.7.1 "
            "of RFC 5256.");
    }
    if (log.m_verboseLogging) {
        log.logDataHexDb("premasterSecret_a", m_premasterSecret);
    }
    if (!computeMasterSecret(log)) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    return true;
}

}  // namespace zavora
