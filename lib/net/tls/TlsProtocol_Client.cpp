// The client handshake: a loop over a small set of states, one function per
// state, from the ClientHello to the exchange of Finished messages (SSL 3.0
// to TLS 1.2 full and resumed, TLS 1.3 with HelloRetryRequest), and the
// parsing of the ServerHello.

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsHostName.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// ConnectFailReason codes of the client handshake.
constexpr uint32_t kFailInternal = 100;
constexpr uint32_t kFailHelloNotSent = 101;
constexpr uint32_t kFailNoServerHello = 103;
constexpr uint32_t kFailMajorVersion = 105;
constexpr uint32_t kFailVersion = 107;
constexpr uint32_t kFailReadMore = 109;
constexpr uint32_t kFailClientCertNotSent = 110;
constexpr uint32_t kFailKeyExchangeNotSent = 111;
constexpr uint32_t kFailClientKeyMissing = 112;
constexpr uint32_t kFailCertVerifyNotSent = 113;
constexpr uint32_t kFailCcsNotSent = 114;
constexpr uint32_t kFailFinishedNotSent = 115;
constexpr uint32_t kFailBadServerFinished = 116;
constexpr uint32_t kFailTls13 = 127;
// A renegotiation's server certificate is refused: the code of the TLS
// channel's certificate checks.
constexpr uint32_t kFailServerCert = 106;

// RFC 8446 4.1.3: the downgrade sentinel.
constexpr uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};

// Overwrites whatever code is already stored. It serves the places that have diagnosed the failure
// themselves, so their code wins over one stored earlier.
void setFail(SocketParams& sp, uint32_t code) {
    sp.m_connectFailReason = static_cast<int32_t>(code);
}
// Keeps the code stored nearest to the cause. When a read fails because
// serverHelloVersionAcceptable refused the version, 107 is already stored, and the general 103 of
// clientTakeServerHello does not replace it. The scheme needs the field to be 0 when the handshake
// starts, since 0 is what counts as unset.
void setFailIfUnset(SocketParams& sp, uint32_t code) {
    if (sp.m_connectFailReason == 0) {
        setFail(sp, code);
    }
}

}  // namespace

// The states of the client handshake, in the order a full handshake visits
// them, and their names for the log.
enum class ClientState {
    SendHello,
    ReadServerHello,
    // Entered from ReadServerHello when TLS 1.3 is enabled and the hello taken is a
    // HelloRetryRequest. It leads on to CheckServerHello and not back to ReadServerHello, so a
    // handshake passes through it at most once.
    HelloRetry,
    CheckServerHello,
    // Entered when the server echoes the offered session id in TLS 1.2 or earlier. It ends in
    // Done, or goes over to ServerFlight when the server sends a Certificate instead of its
    // ChangeCipherSpec.
    Resume,
    // The four Tls13 states follow one another without branching: each returns the next one or
    // Failed, and the last returns Done.
    Tls13Keys,
    Tls13ServerCert,
    Tls13CertVerify,
    Tls13Finished,
    ServerFlight,
    ClientFlight,
    ServerFinished,
    // Done and Failed end the loop in clientHandshake2. Failed has to stay the last enumerator,
    // because the size check of kClientStateNames counts the states by it.
    Done,
    Failed,
};

namespace {

// Indexed by the numeric value of ClientState, so the names must stand in the order of the
// enumerators.
constexpr const char* kClientStateNames[] = {
    "SendHello",     "ReadServerHello", "HelloRetry",      "CheckServerHello",
    "Resume",        "Tls13Keys",       "Tls13ServerCert", "Tls13CertVerify",
    "Tls13Finished", "ServerFlight",    "ClientFlight",    "ServerFinished",
    "Done",          "Failed",
};
// Failed has the value 13, so 14 names are required. A state added without its name stops the
// build, but two names in swapped order would pass this check.
static_assert(sizeof kClientStateNames / sizeof kClientStateNames[0] ==
              static_cast<size_t>(ClientState::Failed) + 1);

}  // namespace

// ==== Entry points ====

bool TlsProtocol::clientHandshake(bool renegotiating, const StringBuffer& hostname, TlsEndpoint& ep,
                                  _clsTls& settings, uint32_t timeoutMs, SocketParams& sp,
                                  LogBase& log) {
    // Tested before the lock is taken, because the lock belongs to this same object.
    if (!isValidObject()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "clientHandshake");
    // Copied before the hello goes out, so that it is in place while the server's messages are
    // handled; processServerHello logs it.
    m_minRsaKeyBits = static_cast<uint32_t>(settings.minAcceptableRsaSize);
    // Cleared at the start so that a failed handshake does not leave the caller with the version
    // and suite of an earlier one. clientCheckServerHello records the new names once a ServerHello
    // has been accepted.
    settings.negotiatedTlsVersion.clear();
    settings.negotiatedCipherSuite.clear();

    // Works on a trimmed copy and leaves the caller's string alone. The trimmed name is also kept
    // in m_serverHostName, against which clientRenegotiationCertAcceptable has a later certificate
    // matched.
    StringBuffer host;
    host.setString(hostname.getString());
    host.trim();
    m_serverHostName.setString(host.getString());
    StringBuffer sni;
    // Three outcomes: a host that yields no SNI name clears the field, a usable host sets it, and
    // the host "*" leaves the field as it was.
    if (!tlsSniForHost(host.getString(), sni)) {
        m_sniHostname.clear();
    } else if (!host.equals("*")) {
        m_sniHostname.takeSb(sni);
    }
    // The SNI name from the settings is a fallback: it is taken when the host gave none, and it
    // does not override a name derived from the host.
    if (m_sniHostname.getSize() == 0 && settings.sniHostname.getSizeUtf8() != 0) {
        m_sniHostname.setString(settings.sniHostname.getUtf8());
    }
    if (m_sniHostname.getSize() != 0) {
        log.logDataSb("sniHostname", m_sniHostname);
    }
    StringBuffer jsonPath;
    jsonPath.setString(m_jsonPath.getString());
    setAllowedVersions(settings.allowedTlsVersions, jsonPath, log);
    m_isServer = false;
    m_lastAlertLevel = 0;
    m_lastAlertDescrip = 0;
    // Guarantees that m_tlsSettings exists; the lines below dereference it without a test.
    if (!ensureTlsSettings()) {
        return false;
    }
    // The checks further on, such as the pin set and RequireSslCertVerify, read this copy and not
    // the caller's object. It therefore has to be filled before the first message is read.
    m_tlsSettings->copyTlsSettings(settings);
    // The caller's repository, for the issuers a renegotiation's chain may
    // need.
    m_tlsSettings->setSystemCerts(settings.getSystemCerts());
    {
        LogContextExitor cacheCtx(log, "cacheClientCerts");
        CertChainRef* chain = settings.getClientCertChain();
        // The new chain gets its reference before the old one loses its own. If both are the same
        // object, the other order could destroy it in between. The member owns one reference, and
        // a null chain simply means that there is no client certificate.
        if (chain != nullptr) {
            chain->incRefCount();
        }
        if (m_clientCertChain != nullptr) {
            m_clientCertChain->decRefCount();
        }
        m_clientCertChain = chain;
        if (chain == nullptr) {
            log.logInfo("The client cert chain is NULL.");
        } else {
            chain->certChain(log);
            log.logInfo("Cached TLS client certificates.");
        }
    }
    // The handshake's bytes do not move the caller's percentage.
    ProgressMonitor* pm = sp.m_progressMonitor;
    // The previous value is saved, not assumed to be false, so a caller that had already paused
    // its percentage finds it still paused afterwards.
    const bool paused = pm != nullptr && pm->m_pausePercent;
    if (pm != nullptr) {
        pm->m_pausePercent = true;
    }
    // There is no return between setting the pause flag and restoring it, so the flag is put back
    // after a failed handshake as well. Keep it that way when adding checks here.
    const bool ok = clientHandshake2(renegotiating, ep, settings, timeoutMs, sp, log);
    if (pm != nullptr) {
        pm->m_pausePercent = paused;
    }
    // Only a failure clears the messages here. After a success they are still needed:
    // getSessionInfo reads the session id, suite and extended_master_secret state from
    // m_serverHello.
    if (!ok) {
        clearHandshakeMessages();
    }
    return ok;
}

// Resets what belongs to a single handshake and then runs the state loop. Each state function does
// its reading and sending and returns the next state; what they share beyond the members travels
// in the TlsHandshakeRun, including the summary of the reads. A function that returns Failed has
// done its own alert and failure code, as the loop adds neither.
bool TlsProtocol::clientHandshake2(bool renegotiating, TlsEndpoint& ep, _clsTls& settings,
                                   uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "clientHandshake2");
    TlsHandshakeRun run{renegotiating, ep, settings, timeoutMs, sp, log, TlsIncomingSummary()};
    // In a renegotiation the DER of the current leaf is copied before anything is reset, since the
    // chain object is released when the new Certificate arrives. clientRenegotiationCertAcceptable
    // compares the new leaf with this copy. If no chain is held, the copy stays empty and that
    // comparison is skipped.
    ZavoraX509* established = renegotiating && m_serverCertificates != nullptr
                                  ? TlsCertificates::certAt(m_serverCertificates, 0, log)
                                  : nullptr;
    if (established != nullptr && !established->getDer(run.establishedLeaf)) {
        return false;
    }
    m_isServer = false;
    clearHandshakeMessages();
    m_handshakeQueue.removeAllObjects();
    // The Finished verify data and the signatures cover the messages of one handshake, so nothing
    // of an earlier one may remain in the transcript.
    m_keys.restartTranscript();
    m_peerCloseNotify = false;
    m_sessionReused = false;
    // A renegotiation runs inside a live connection, so its version and session mark stay in force
    // until the new ServerHello decides. A first handshake begins with no version and with a fresh
    // mark of its own.
    if (!renegotiating) {
        m_negotiatedMajor = 0;
        m_negotiatedMinor = 0;
        useSessionMark(nullptr);
    }
    // The beginning of a handshake message left from before must not be joined to the first bytes
    // of the server's new flight.
    m_records.dropPartialHandshake();
    // Cookie and suite come from a HelloRetryRequest, by way of processServerHello. They are
    // emptied so that values of an earlier handshake can neither be sent nor be compared with this
    // one.
    m_retryCookie.clear();
    m_retrySuite[0] = 0;
    m_retrySuite[1] = 0;
    // Set before the hello leaves, so that the first record read is already judged by the state
    // that waits for a ServerHello.
    setRecordState(TlsRecordState::ClientAwaitServerHello, log);
    ClientState state = ClientState::SendHello;
    while (state != ClientState::Done && state != ClientState::Failed) {
        if (log.m_verboseLogging) {
            log.logData("clientState", kClientStateNames[static_cast<int>(state)]);
        }
        switch (state) {
            case ClientState::SendHello:
                state = clientSendHello(run);
                break;
            case ClientState::ReadServerHello:
                state = clientReadServerHello(run);
                break;
            case ClientState::HelloRetry:
                state = clientHelloRetry(run);
                break;
            case ClientState::CheckServerHello:
                state = clientCheckServerHello(run);
                break;
            case ClientState::Resume:
                state = clientResume(run);
                break;
            case ClientState::Tls13Keys:
                state = clientTls13Keys(run);
                break;
            case ClientState::Tls13ServerCert:
                state = clientTls13ServerCert(run);
                break;
            case ClientState::Tls13CertVerify:
                state = clientTls13CertVerify(run);
                break;
            case ClientState::Tls13Finished:
                state = clientTls13Finished(run);
                break;
            case ClientState::ServerFlight:
                state = clientServerFlight(run);
                break;
            case ClientState::ClientFlight:
                state = clientClientFlight(run);
                break;
            case ClientState::ServerFinished:
                state = clientServerFinished(run);
                break;
            // Done and Failed are the two states without a case, and the loop condition keeps both
            // out. A new state that is given no case would end up here and fail the handshake.
            default:
                state = ClientState::Failed;
                break;
        }
    }
    if (state == ClientState::Failed) {
        return false;
    }
    log.logInfo("Handshake completed successfully.");
    // In TLS 1.3 tls13ProcessFinished has already made this call; here it covers the older
    // versions as well.
    markKeysConfirmed();
    // Only now, the peer's Finished checked under the keys in force, does
    // application data reach the caller.
    setRecordState(m_negotiatedMinor == tls::kTls13 ? TlsRecordState::Client13Established
                                                    : TlsRecordState::ClientEstablished,
                   log);
    // Messages still queued at this point do not fail the handshake; they are only logged.
    if (m_handshakeQueue.getSize() != 0) {
        logHandshakeQueue(log);
    }
    return true;
}

// ==== Reading ====

bool TlsProtocol::clientReadMore(TlsHandshakeRun& run, bool ccsAllowed, uint32_t failCode) {
    // The summary belongs to the whole run and not to this read, so a ccsSeen set earlier is still
    // there unless the caller clears it. Callers pass ccsAllowed as true in two places,
    // clientResume and clientServerFinished, where the server's ChangeCipherSpec is what comes
    // next.
    if (!readHandshakeMessages(run.summary, ccsAllowed, run.ep, run.timeoutMs, run.sp, run.log)) {
        setFailIfUnset(run.sp, failCode);
        return false;
    }
    return true;
}

// ==== States ====

ClientState TlsProtocol::clientSendHello(TlsHandshakeRun& run) {
    if (!initClientHello(false, run.settings, run.sp, run.log)) {
        run.log.logError("Failed to build ClientHello");
        (void)sendFatalAlert(run.sp, tls::kInternalError, run.ep, run.log);
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    // An empty session id means that no session was offered, and the mark stays as it is. A
    // remembered session without a mark passes null, for which useSessionMark creates a fresh one.
    if (m_clientHello->m_sessionId.getSize() != 0 && run.sp.m_tlsSessionInfo != nullptr) {
        // From the offer on, a fatal alert of this connection ends the
        // offered session too (RFC 5246 7.2.2).
        useSessionMark(run.sp.m_tlsSessionInfo->mark.get());
    }
    // No alert is sent on this path, as it is the sending itself that failed. The general code is
    // stored only if the send left none.
    if (!sendClientHello(false, run.renegotiating, run.ep, run.timeoutMs, run.sp, run.log)) {
        run.log.logError("Failed to send ClientHello");
        setFailIfUnset(run.sp, kFailHelloNotSent);
        return ClientState::Failed;
    }
    return ClientState::ReadServerHello;
}

// Leaves the next ServerHello in m_serverHello, for the first hello as well as for the one after a
// retry; missingText tells the two apart in the log. A single HelloRequest in front of the hello
// is tolerated, since a server may ask for a renegotiation just as this client starts one.
bool TlsProtocol::clientTakeServerHello(TlsHandshakeRun& run, const char* missingText) {
    if (!clientReadMore(run, false, kFailNoServerHello)) {
        return false;
    }
    if (peekHandshakeType() == tls::kHelloRequest) {
        // The HelloRequest is taken off the queue and released, because the peek below has to see
        // the message behind it.
        TlsHandshakeMessage* req = dequeueNextMessage(run.log);
        if (req != nullptr) {
            req->decRefCount();
        }
        if (!clientReadMore(run, false, kFailNoServerHello)) {
            return false;
        }
        // If the message after the HelloRequest is not a ServerHello, the server is not answering
        // our hello. It gets a no_renegotiation warning, which does not close the connection by
        // itself, and this handshake fails.
        if (peekHandshakeType() != tls::kServerHello) {
            run.log.logError(
                "Has waiting HELLO_REQUEST. The server is also trying to renegotiate;");
            (void)sendAlert(tls::kAlertWarning, tls::kNoRenegotiation, run.ep, run.timeoutMs,
                            run.sp, run.log);
            return false;
        }
    }
    // A ServerKeyExchange that came in the ServerHello's record may have
    // taken the ServerHello already.
    if (m_serverHello == nullptr || peekHandshakeType() == tls::kServerHello) {
        // A newly queued hello replaces the one held, whose reference is given up first. When
        // nothing new is queued, a hello already held is used as it stands.
        if (m_serverHello != nullptr) {
            m_serverHello->decRefCount();
        }
        m_serverHello = static_cast<TlsServerHello*>(dequeueServerHello(run.log));
    }
    if (m_serverHello == nullptr) {
        run.log.logError(missingText);
        return false;
    }
    return true;
}

ClientState TlsProtocol::clientReadServerHello(TlsHandshakeRun& run) {
    LogContextExitor ctx(run.log, "readHandshakeMessages");
    if (!clientTakeServerHello(run, "Did not receive the ServerHello.")) {
        return ClientState::Failed;
    }
    // The retry is followed only with TLS 1.3 enabled, as it is a TLS 1.3 message.
    if (m_tls13Enabled && m_serverHello->m_helloRetryRequest) {
        return ClientState::HelloRetry;
    }
    return ClientState::CheckServerHello;
}

ClientState TlsProtocol::clientHelloRetry(TlsHandshakeRun& run) {
    LogContextExitor ctx(run.log, "ProcessHelloRetryRequest");
    // The first ClientHello is replaced in the transcript by a message_hash
    // message holding its digest.
    const HashAlgorithmId hash = tls::prfHashOf(m_suite.prfHashId);
    // The digest uses the hash of the suite named in the HelloRetryRequest, which
    // processServerHello has already put in m_suite. The ServerHello that follows must keep this
    // suite, or the rebuilt transcript would rest on the wrong hash.
    const uint32_t hLen = hashLength(hash);
    // The transcript length at which the HelloRetryRequest begins, and therefore the length of the
    // first ClientHello. The test below rules out 0 and a length beyond the transcript, so the
    // subtraction further down cannot wrap round.
    const uint32_t helloLen = m_keys.lenBeforeServerHello();
    if (helloLen == 0 || helloLen > m_keys.transcript().getSize()) {
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    uint8_t digest[kMaxHashLen];
    hashBytesRaw(m_keys.transcript().getData(), helloLen, hash, digest);
    DataBuffer restarted;
    // A handshake header of type 254 with a 24-bit length. A digest is far shorter than 256 bytes,
    // so the last byte is enough: SHA-256 gives fe 00 00 20.
    const uint8_t header[4] = {0xfe, 0, 0, static_cast<uint8_t>(hLen)};
    if (!restarted.append(header, 4) || !restarted.append(digest, hLen) ||
        !restarted.append(m_keys.transcript().getData() + helloLen,
                          m_keys.transcript().getSize() - helloLen)) {
        return ClientState::Failed;
    }
    // Replaces the transcript by the synthetic message plus the HelloRetryRequest. With a first
    // hello of 200 bytes, a retry of 88 and SHA-256, the 288 bytes become 4 + 32 + 88 = 124. This
    // has to happen before the second hello is sent, so that the second hello follows the rebuilt
    // part.
    m_keys.transcript().exchangeData(restarted);
    // RFC 8446 4.1.2: the first hello again (its random, suites and
    // extensions), with the key share asked for and the cookie: m_clientHello
    // is kept as it was sent.
    if (!sendClientHello(true, false, run.ep, run.timeoutMs, run.sp, run.log)) {
        run.log.logError("Failed to send 2nd TLS 1.3 ClientHello");
        setFailIfUnset(run.sp, kFailHelloNotSent);
        return ClientState::Failed;
    }
    // The retry is released and the pointer cleared before the next read. Otherwise
    // clientTakeServerHello, finding a hello held and none queued, would hand back the
    // HelloRetryRequest as if it were the answer.
    m_serverHello->decRefCount();
    m_serverHello = nullptr;
    // A second HelloRetryRequest is refused as it is parsed.
    if (!clientTakeServerHello(run, "Did not receive the 2nd ServerHello.")) {
        return ClientState::Failed;
    }
    return ClientState::CheckServerHello;
}

// Judges the version of a parsed hello in a fixed order: major version, highest offered, exact
// version, lowest allowed, downgrade sentinel. The first test that fails sends its fatal alert,
// stores its failure code and returns false. processServerHello calls this before it queues the
// hello, so a refused one does not reach the state functions.
bool TlsProtocol::serverHelloVersionAcceptable(const TlsServerHello& hello, TlsEndpoint& ep,
                                               SocketParams& sp, LogBase& log) {
    if (hello.m_majorVersion != 3) {
        log.logError(m_clientHello != nullptr && m_clientHello->m_afterRetry
                         ? "Unexpected major version number received from server (2)."
                         : "Unexpected major version number received from server.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        setFail(sp, kFailMajorVersion);
        return false;
    }
    const int32_t v = static_cast<int32_t>(hello.m_minorVersion);
    // With TLS 1.3 enabled the highest offer is TLS 1.3, whatever m_reqMinorVersion says.
    const int32_t maxOffered = m_tls13Enabled ? tls::kTls13 : m_reqMinorVersion;
    // TLS 1.3 is negotiated through the supported_versions extension alone; the version field of
    // such a hello still says TLS 1.2. A hello that claims TLS 1.3 without the extension is
    // refused below.
    const bool tls13ViaExtension = v == tls::kTls13 && hello.m_supportedVersions;
    if (v > maxOffered || (v == tls::kTls13 && !tls13ViaExtension)) {
        log.logError("Server chose a version above the highest offered.");
        log.logDataLong("serverMinorVersion", v);
        (void)sendFatalAlert(sp, tls::kProtocolVersion, ep, log);
        setFail(sp, kFailVersion);
        return false;
    }
    // In exact mode a lower version is refused even if it lies above the minimum: with TLS 1.2
    // required, an answer of TLS 1.1 fails here. TLS 1.3 still passes when it is enabled, as it
    // was offered besides the exact version.
    if (m_exactVersion && v != m_reqMinorVersion && !(m_tls13Enabled && v == tls::kTls13)) {
        log.logError("Server did not choose the exact version of SSL/TLS that is required.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailVersion);
        return false;
    }
    if (v < m_minMinorVersion) {
        log.logError("Server did not choose a high enough version of SSL/TLS.");
        log.logDataLong("serverMinorVersion", v);
        (void)sendFatalAlert(sp, tls::kProtocolVersion, ep, log);
        setFail(sp, kFailVersion);
        return false;
    }
    // RFC 8446 4.1.3: a server able to do better marks its random when it
    // negotiates down; a client that offered better refuses.
    const uint8_t* random = hello.m_random.getData();
    // public data: the server's random
    if (hello.m_random.getSize() == 32 && std::memcmp(random + 24, kDowngrade, 7) == 0) {
        // The sentinel fills the last eight of the 32 random bytes: the seven letters at 24 to 30,
        // then one byte that tells what was chosen. RFC 8446 defines 1 for TLS 1.2 and 0 for TLS
        // 1.1 or below.
        const uint8_t last = random[31];
        const bool offered13 = m_tls13Enabled && v <= tls::kTls12;
        const bool offered12 =
            !m_tls13Enabled && m_reqMinorVersion == tls::kTls12 && v <= tls::kTls11;
        // The mark counts only if this client had offered something better. A client that offered
        // TLS 1.3 and is given TLS 1.2 with a last byte of 1 refuses. A client whose highest offer
        // was TLS 1.2 accepts the same hello, since TLS 1.2 is the best it could get.
        if ((offered13 && (last == 0 || last == 1)) || (offered12 && last == 0)) {
            log.logError("Server random carries the downgrade sentinel.");
            (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
            setFail(sp, kFailVersion);
            return false;
        }
    }
    return true;
}

// Called for a hello that answers the second ClientHello. The suite is compared with the one
// processServerHello saved from the retry; the transcript was rebuilt with that suite's hash, so
// another suite could not be carried on with.
bool TlsProtocol::serverHelloKeepsTheRetry(const TlsServerHello& hello, TlsEndpoint& ep,
                                           SocketParams& sp, LogBase& log) {
    // RFC 8446 4.1.4: the ServerHello after a HelloRetryRequest keeps the
    // version the request selected and its cipher suite.
    const char* why = nullptr;
    if (!hello.m_supportedVersions || hello.m_minorVersion != tls::kTls13) {
        why = "The ServerHello after a HelloRetryRequest is not TLS 1.3.";
    } else if (hello.m_cipherSuite[0] != m_retrySuite[0] ||
               hello.m_cipherSuite[1] != m_retrySuite[1]) {
        why = "The ServerHello after a HelloRetryRequest chose another cipher suite.";
        log.logDataHex("retryCipherSuite", m_retrySuite, 2);
        log.logDataHex("cipherSuite", hello.m_cipherSuite, 2);
    }
    if (why == nullptr) {
        return true;
    }
    log.logError(why);
    (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
    return false;
}

// Refuses a resumption whose terms differ from those the session was made under, since its master
// secret belongs to those terms. For a hello that resumes nothing it returns true.
bool TlsProtocol::serverHelloKeepsTheSession(const TlsServerHello& hello, TlsEndpoint& ep,
                                             SocketParams& sp, LogBase& log) {
    // A TLS 1.2 (or older) hello that echoes the offered id resumes the
    // session that id came from; a TLS 1.3 one merely echoes
    // legacy_session_id.
    const TlsSessionInfo* session = sp.m_tlsSessionInfo;
    const DataBuffer& offered = m_clientHello->m_sessionId;
    // The hello counts as a resumption when the id we offered is not empty, the server echoes it
    // and the remembered session carries it too. If one of these fails there is no session to
    // compare with, and the handshake goes on as a full one.
    if (hello.m_helloRetryRequest || hello.m_minorVersion == tls::kTls13 || session == nullptr ||
        offered.getSize() == 0 || !offered.equals(hello.m_sessionId) ||
        !session->sessionId.equals(offered)) {
        return true;
    }
    // RFC 5246 7.4.1.3: the resumed session's suite (and, E.1, its version);
    // RFC 7627 5.3: its extended_master_secret state, whose loss is an
    // abort and whose gain a handshake_failure.
    const char* why = nullptr;
    uint8_t alert = tls::kIllegalParameter;
    // The first difference found decides the alert. A session made with suite c0 2f that comes
    // back with c0 30 is refused with illegal_parameter, while a changed version gives
    // protocol_version.
    if (static_cast<int32_t>(hello.m_minorVersion) != session->minorVersion) {
        why = "The server resumes the session under another version.";
        alert = tls::kProtocolVersion;
        log.logDataLong("sessionMinorVersion", session->minorVersion);
        log.logDataUint32("serverMinorVersion", hello.m_minorVersion);
    } else if (hello.m_cipherSuite[0] != session->cipherSuite[0] ||
               hello.m_cipherSuite[1] != session->cipherSuite[1]) {
        why = "The server resumes the session under another cipher suite.";
        log.logDataHex("sessionCipherSuite", session->cipherSuite, 2);
        log.logDataHex("cipherSuite", hello.m_cipherSuite, 2);
    } else if (session->extendedMasterSecret && !hello.m_extendedMasterSecret) {
        why = "The server resumes a session made with extended_master_secret without it.";
    } else if (!session->extendedMasterSecret && hello.m_extendedMasterSecret) {
        why = "The server resumes a session made without extended_master_secret with it.";
        alert = tls::kHandshakeFailure;
    }
    if (why == nullptr) {
        return true;
    }
    log.logError(why);
    (void)sendFatalAlert(sp, alert, ep, log);
    // Only the version case has a code of its own. The other refusals store none here, so the read
    // that failed puts in its general one.
    if (alert == tls::kProtocolVersion) {
        setFail(sp, kFailVersion);
    }
    return false;
}

bool TlsProtocol::clientRenegInfoAcceptable(TlsHandshakeRun& run) {
    // RFC 5746 3.4 and 3.5: the server's renegotiation_info is empty in a
    // first handshake, and both verify data of the last one in a
    // renegotiation.
    const TlsServerHello& hello = *m_serverHello;
    bool good = true;
    if (run.renegotiating) {
        // The client's verify data comes first, then the server's: with the 12 bytes each of TLS
        // 1.2, the extension has to hold 24. The sizes are compared before the contents, so
        // ctEqual does not read past the shorter buffer.
        DataBuffer expected;
        good = expected.appendDb(m_keys.clientVerifyData()) &&
               expected.appendDb(m_keys.serverVerifyData()) && hello.m_renegInfo &&
               hello.m_renegData.getSize() == expected.getSize() &&
               ctEqual(hello.m_renegData.getData(), expected.getData(), expected.getSize());
    } else if (hello.m_renegInfo) {
        // In a first handshake a server may leave the extension out. If it is there, it has to be
        // well formed and empty, as no verify data exists yet.
        good = hello.m_renegData.getSize() == 0 && hello.m_renegDataValid;
    }
    if (!good) {
        run.log.logError("Invalid renegotiation_info from server.");
        (void)sendFatalAlert(run.sp, tls::kHandshakeFailure, run.ep, run.log);
        setFail(run.sp, kFailInternal);
        return false;
    }
    return true;
}

ClientState TlsProtocol::clientCheckServerHello(TlsHandshakeRun& run) {
    // SSL 3.0 to TLS 1.3 all have the major version 3, and processServerHello has refused
    // everything else by now.
    m_negotiatedMajor = 3;
    m_negotiatedMinor = static_cast<int32_t>(m_serverHello->m_minorVersion);
    recordNegotiatedNames(run.settings);
    run.log.logData("negotiatedTlsVersion", getVersionName());
    // Resumed only when a non-empty offered id comes back in TLS 1.2 or
    // earlier.
    const DataBuffer& offered = m_clientHello->m_sessionId;
    // A TLS 1.3 server echoes the id as a mere formality, so the comparison means a resumption
    // only in the older versions. Without the test for an empty id, two empty ids would be equal
    // and would pass for a resumed session.
    const bool resumes = m_negotiatedMinor != tls::kTls13 && offered.getSize() != 0 &&
                         offered.equals(m_serverHello->m_sessionId);
    if (offered.getSize() != 0 && !resumes) {
        // A new session: what ends this connection no longer touches the
        // offered one.
        useSessionMark(nullptr);
    }
    // Leaves before the renegotiation_info check, as TLS 1.3 has no renegotiation and its
    // ServerHello does not carry that extension.
    if (m_negotiatedMinor == tls::kTls13) {
        return ClientState::Tls13Keys;
    }
    if (!clientRenegInfoAcceptable(run)) {
        return ClientState::Failed;
    }
    if (resumes) {
        m_sessionReused = true;
        run.log.logInfo("Server will allow for re-using the session.");
        return ClientState::Resume;
    }
    if (offered.getSize() != 0) {
        run.log.logInfo("Server will NOT allow for re-using the session.");
    }
    return ClientState::ServerFlight;
}

// Sets whose fate a fatal alert on this connection decides. A shared mark is the same object the
// remembered session holds, so marking it ended here is seen there too. Without one a new mark is
// made. Should that fail, the mark is empty: endSessionByFatalAlert then has nothing to set, and
// getSessionInfo does not let the session be remembered.
void TlsProtocol::useSessionMark(TlsSessionMark* shared) {
    if (shared != nullptr) {
        m_sessionMark = RefPin<TlsSessionMark>(shared);
    } else {
        m_sessionMark = RefPin<TlsSessionMark>::adopt(TlsSessionMark::createNew());
    }
}

// A resumed handshake brings no Certificate and no key exchange, and so has no moment at which the
// server's RSA key would be checked. This runs the check on the leaf remembered with the session,
// under the settings of the present connection. A missing leaf or a key of another kind passes.
bool TlsProtocol::clientSessionKeyAcceptable(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    LogNull quiet;
    ZavoraX509* leaf = m_serverCertificates != nullptr
                           ? TlsCertificates::certAt(m_serverCertificates, 0, quiet)
                           : nullptr;
    int32_t kind = ZavoraX509::kKeyOther;
    int32_t bits = 0;
    if (leaf == nullptr || !leaf->getKeyStrength(kind, bits, quiet) ||
        kind != ZavoraX509::kKeyRsa) {
        // No RSA key: the full handshake checks no RSA key size either.
        return true;
    }
    LogContextExitor ctx(log, "checkSessionRsaKeySize");
    DataBuffer keyDer;
    bool isEc = false;
    rsa_key key;
    // The key strength read above only tells the kind of key. The verdict comes from
    // checkServerRsaKey, and a key that cannot be extracted at all is refused like a weak one.
    if (getServerCertPublicKey(keyDer, isEc, log) && !isEc && checkServerRsaKey(key, keyDer, log)) {
        return true;
    }
    log.logError("The remembered server certificate's RSA key is refused for this connection.");
    (void)sendFatalAlert(run.sp, tls::kInternalError, run.ep, log);
    setFail(run.sp, kFailInternal);
    return false;
}

// ==== Resumption ====

ClientState TlsProtocol::clientResume(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    TlsSessionInfo* session = run.sp.m_tlsSessionInfo;
    if (session == nullptr) {
        log.logError("No session info.");
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    // The server's ChangeCipherSpec may already have been taken together with the ServerHello.
    // Another read would then wait for something that has arrived, so it is skipped.
    if (!peerCcsTaken() && !clientReadMore(run, true, kFailReadMore)) {
        return ClientState::Failed;
    }
    if (!peerCcsTaken()) {
        // The server went on with a full handshake after all.
        if (peekHandshakeType() != tls::kCertificate) {
            failUnexpectedHandshakeMessage(peekHandshakeType(), tls::kCertificate, run.ep, run.sp,
                                           log);
            return ClientState::Failed;
        }
        log.logInfo("Server sent certificates.  Apparently it is not going to re-use the session.");
        // Undoes what clientCheckServerHello set for a resumption. The Certificate has only been
        // peeked at and is still queued, so clientServerFlight finds it as its first message. The
        // fresh mark separates the new session from the remembered one.
        m_sessionReused = false;
        useSessionMark(nullptr);
        return ClientState::ServerFlight;
    }
    // The connection takes a reference of its own beside the session's. As the session keeps the
    // chain alive, releasing the old pointer first does no harm even if both name the same object.
    if (session->serverCerts != nullptr) {
        if (m_serverCertificates != nullptr) {
            m_serverCertificates->decRefCount();
        }
        session->serverCerts->incRefCount();
        m_serverCertificates = static_cast<TlsCertificates*>(session->serverCerts);
    }
    // The remembered chain stands for the Certificate a full handshake would
    // have brought: the pin set of this connection is checked against it,
    // and the key-usage rule is that of the key exchange that made the
    // session (the channel validates the chain and the host name after the
    // handshake, as after a full one).
    m_keyExchangeKind = session->keyExchangeKind;
    // The pin set and the RSA key are checked before the master secret is loaded, so a refused
    // certificate gets no keys derived for it.
    if (m_tlsSettings != nullptr && !checkPinSet(run.ep, *m_tlsSettings, run.sp, log)) {
        return ClientState::Failed;
    }
    if (!clientSessionKeyAcceptable(run)) {
        return ClientState::Failed;
    }
    // The old secret is wiped and the buffer marked secure before the remembered secret is copied
    // in, so that the copy is held as secret data from its first byte.
    m_keys.masterSecret().secureClear();
    m_keys.masterSecret().m_secure = true;
    if (!m_keys.masterSecret().appendDb(session->masterSecret) ||
        !derive_keys(run.ep, run.sp, true, log)) {
        log.logError("Failed to derive keys.");
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    // The server's Finished already comes under the new keys, so the read side has to switch
    // before it is read. The write side stays as it is until our own ChangeCipherSpec has gone
    // out.
    m_records.promotePendingRead();
    run.summary.ccsSeen = false;
    // In a resumption the server finishes first, the reverse of a full handshake. Its Finished has
    // to be taken and checked before ours is built, because our verify data covers it.
    if (!clientCheckServerFinished(run)) {
        return ClientState::Failed;
    }
    if (!clientSendCcsAndFinished(run)) {
        return ClientState::Failed;
    }
    // Reached once both Finished messages exist, as a later renegotiation has to prove the verify
    // data of both sides.
    saveSecureRenegInfo(true, log);
    return ClientState::Done;
}

// ==== TLS 1.2 and earlier ====

ClientState TlsProtocol::clientServerFlight(TlsHandshakeRun& run) {
    // Collects the server's messages one at a time, by type, until ServerHelloDone. Each is moved
    // into its member, whose previous message is released. The messages that came, and not the
    // name of the suite, then decide the key exchange.
    LogBase& log = run.log;
    for (;;) {
        if (!clientReadMore(run, false, kFailReadMore)) {
            return ClientState::Failed;
        }
        const int32_t type = peekHandshakeType();
        if (type == tls::kCertificate) {
            LogContextExitor ctx(log, "handleServerCert");
            TlsHandshakeMessage* certs = dequeueCertificate(log);
            if (certs == nullptr) {
                log.logError("Expected server certificates, but did not receive it.");
                failUnexpectedHandshakeMessage(type, tls::kCertificate, run.ep, run.sp, log);
                return ClientState::Failed;
            }
            if (m_serverCertificates != nullptr) {
                m_serverCertificates->decRefCount();
            }
            m_serverCertificates = static_cast<TlsCertificates*>(certs);
            // Checked as soon as the chain arrives, before anything of the client's key exchange
            // is sent. checkPinSet sends its own alert and stores its own failure code.
            if (m_tlsSettings != nullptr && !checkPinSet(run.ep, *m_tlsSettings, run.sp, log)) {
                return ClientState::Failed;
            }
        } else if (type == tls::kCertificateStatus) {
            // The message is taken off the queue and released; nothing later in the handshake
            // reads its contents. Left in the queue, it would be peeked at again in the next
            // round.
            TlsHandshakeMessage* status = dequeueNextMessage(log);
            if (status != nullptr) {
                status->decRefCount();
            }
            log.logInfo("Received certificate status.");
        } else if (type == tls::kServerKeyExchange) {
            if (m_serverKeyExchange != nullptr) {
                m_serverKeyExchange->decRefCount();
            }
            m_serverKeyExchange = static_cast<TlsServerKeyExchange*>(dequeueNextMessage(log));
            log.logInfo("Dequeued ServerKeyExchange message.");
        } else if (type == tls::kCertificateRequest) {
            if (m_certificateRequest != nullptr) {
                m_certificateRequest->decRefCount();
            }
            m_certificateRequest = static_cast<TlsCertificateRequest*>(dequeueNextMessage(log));
            log.logInfo("Dequeued CertificateRequest message.");
        } else if (type == tls::kServerHelloDone) {
            if (m_serverHelloDone != nullptr) {
                m_serverHelloDone->decRefCount();
            }
            m_serverHelloDone = dequeueNextMessage(log);
            if (m_serverHelloDone == nullptr) {
                log.logError("Internal ServerHelloDone error.");
                (void)sendFatalAlert(run.sp, tls::kInternalError, run.ep, log);
                setFail(run.sp, tls::kFailUnexpectedMessage);
                return ClientState::Failed;
            }
            // The key exchange follows the messages received, not the
            // suite's column.
            m_keyExchangeKind = m_serverKeyExchange == nullptr ? 1
                                : m_serverKeyExchange->m_ecdhe ? 3
                                                               : 2;
            // Done after the whole flight has been read and before the client answers, so that a
            // server with another certificate gets neither a client certificate nor a key
            // exchange. A first handshake skips this.
            if (run.renegotiating && !clientRenegotiationCertAcceptable(run)) {
                return ClientState::Failed;
            }
            return ClientState::ClientFlight;
        } else {
            log.logError("Expected ServerHelloDone, but did not receive it.");
            log.logDataLong("nextHandshakeMessageType", type);
            failUnexpectedHandshakeMessage(type, tls::kServerHelloDone, run.ep, run.sp, log);
            return ClientState::Failed;
        }
    }
}

// Sends the client's half of a full handshake. The order of the steps is fixed by what each one
// covers: the master secret needs the ClientKeyExchange, the CertificateVerify signs the messages
// before it, and the Finished covers them all. A failure on the way returns at once and does not
// try the remaining messages.
ClientState TlsProtocol::clientClientFlight(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    // Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec and
    // Finished leave in one write.
    TlsFlight flight(*this, run.ep, run.timeoutMs, run.sp, log);
    const int32_t numClientCerts = m_clientCertChain != nullptr ? m_clientCertChain->numCerts() : 0;
    log.logDataLong("numClientCerts", numClientCerts);
    // A server that asked for a certificate has to get a Certificate message even if there is none
    // to give, in which case the list is empty. Without a request the message is left out
    // altogether.
    if (m_certificateRequest != nullptr) {
        log.logInfo(numClientCerts > 0 ? "Sending client-side certificate(s)..."
                                       : "Sending 0-length certificate (this is normal).");
        if (!sendClientCertificates(run.ep, run.timeoutMs, run.sp, log)) {
            log.logError(numClientCerts > 0 ? "Failed to send client certificate."
                                            : "Failed to send 0-length certificate.");
            setFailIfUnset(run.sp, kFailClientCertNotSent);
            return ClientState::Failed;
        }
    } else {
        log.logInfo("No client certificate required by the server.");
    }
    bool built = false;
    // The alert to send if the key exchange cannot be built. Only the finite-field DH builder is
    // handed this variable, so it can name a more fitting alert; the other two keep
    // internal_error.
    uint8_t kexAlert = tls::kInternalError;
    {
        LogContextExitor ctx(log, "buildClientKeyExchange");
        // The kinds are those set in clientServerFlight: 1 is RSA, where no ServerKeyExchange
        // came, 3 is ECDHE, and 2 is the remaining ephemeral DH.
        if (m_keyExchangeKind == 1) {
            built = buildClientKeyExchangeRsa(log);
        } else if (m_keyExchangeKind == 3) {
            built = buildClientKeyExchangeECDHE(log);
        } else {
            built = buildClientKeyExchangeDh(kexAlert, log);
        }
    }
    if (!built) {
        log.logError("Failed to build ClientKeyExchange");
        (void)sendFatalAlert(run.sp, kexAlert, run.ep, log);
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    log.logInfo("Sending ClientKeyExchange...");
    if (!sendClientKeyExchange(run.ep, run.timeoutMs, run.sp, log)) {
        log.logError("Failed to send ClientKeyExchange");
        setFailIfUnset(run.sp, kFailKeyExchangeNotSent);
        return ClientState::Failed;
    }
    log.logInfo("Sent ClientKeyExchange message.");
    // Must follow the sending of the ClientKeyExchange: with extended_master_secret the secret is
    // bound to the transcript up to and including that message (RFC 7627).
    if (!computeMasterSecret(log)) {
        (void)sendFatalAlert(run.sp, tls::kInternalError, run.ep, log);
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    // The keys derived here are pending. Each direction takes them up on its own: writing after
    // our ChangeCipherSpec, reading after the server's.
    if (!derive_keys(run.ep, run.sp, true, log)) {
        log.logError("Failed to derive keys.");
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    log.logInfo("Derived keys.");
    // The signature proves possession of the key of the certificate just sent. After an empty
    // Certificate there is nothing to prove, and the message must be left out.
    if (m_certificateRequest != nullptr && m_clientCertChain != nullptr && numClientCerts > 0) {
        log.logInfo("Sending CertificateVerify...");
        DataBuffer keyDer;
        // Marked before the key is loaded, so that the private key is held as secret data from the
        // start.
        keyDer.m_secure = true;
        Certificate* cert = nullptr;
        bool notExportable = false;
        if (!m_clientCertChain->getPrivateKey(0, keyDer, &cert, notExportable, log)) {
            log.logError(
                "Failed to get certificate's private key for sending the CertificateVerify");
            (void)sendFatalAlert(run.sp, tls::kInternalError, run.ep, log);
            setFail(run.sp, kFailClientKeyMissing);
            return ClientState::Failed;
        }
        // With key bytes at hand the signature is made from them and the certificate argument is
        // null. If getPrivateKey succeeds but leaves the buffer empty, the certificate object is
        // passed instead, for signing with its own key.
        if (!sendCertificateVerify(keyDer, keyDer.getSize() > 0 ? nullptr : cert, run.ep,
                                   run.timeoutMs, run.sp, log)) {
            log.logError("Failed to send client certificate verify message.");
            setFailIfUnset(run.sp, kFailCertVerifyNotSent);
            return ClientState::Failed;
        }
    }
    if (!clientSendCcsAndFinished(run)) {
        return ClientState::Failed;
    }
    // Set after our Finished has gone out: the next thing the server may send is its
    // ChangeCipherSpec, for which clientServerFinished waits.
    setRecordState(TlsRecordState::ClientAwaitCcs, log);
    return ClientState::ServerFinished;
}

bool TlsProtocol::clientRenegotiationCertAcceptable(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    LogContextExitor ctx(log, "checkRenegotiationCert");
    // The certificate of a renegotiation speaks for the connection as the
    // first one did: it gets the checks the channel gave the first (the pin
    // set was checked as it arrived), and the server may not become another
    // one inside the connection (RFC 7627's note on the triple handshake).
    uint8_t alert = 0;
    // A single alert value carries the verdict through the tests: 0 means accepted so far, and the
    // first refusal keeps the later tests from replacing it.
    ZavoraX509* leaf = m_serverCertificates != nullptr
                           ? TlsCertificates::certAt(m_serverCertificates, 0, log)
                           : nullptr;
    DataBuffer der;
    if (leaf == nullptr || !leaf->getDer(der)) {
        log.logError("The renegotiation brought no server certificate.");
        alert = tls::kCertificateUnknown;
    } else if (m_tlsSettings != nullptr && m_tlsSettings->RequireSslCertVerify) {
        alert = serverCertRefusal(m_tlsSettings, m_serverHostName.getString(), log);
    }
    // Applies even when certificate verification is switched off. The whole DER has to be equal,
    // so a renewed certificate is refused too, even for the same key and host name.
    if (alert == 0 && run.establishedLeaf.getSize() != 0 && !run.establishedLeaf.equals(der)) {
        log.logError(
            "The renegotiation presents another server certificate than the connection was "
            "established with.");
        alert = tls::kIllegalParameter;
    }
    if (alert == 0) {
        return true;
    }
    (void)sendFatalAlert(run.sp, alert, run.ep, log);
    setFail(run.sp, kFailServerCert);
    return false;
}

// Ends the client's side of both the full and the resumed handshake. It needs the pending keys
// from derive_keys, and its messages are collected into one write.
bool TlsProtocol::clientSendCcsAndFinished(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    TlsFlight flight(*this, run.ep, run.timeoutMs, run.sp, log);
    log.logInfo("Sending ChangeCipherSpec...");
    if (!sendChangeCipherSpec(run.ep, run.timeoutMs, run.sp, log)) {
        log.logError("Failed to send ChangeCipherSpec");
        setFailIfUnset(run.sp, kFailCcsNotSent);
        return false;
    }
    // Placed between the two messages on purpose: the ChangeCipherSpec still goes out under the
    // old parameters, and the Finished is the first message under the new ones.
    m_records.promotePendingWrite();
    log.logInfo("Installed new outgoing security params.");
    if (!buildFinished(run.ep, run.sp, true, log)) {
        log.logError("Failed to build client Finished message");
        setFail(run.sp, kFailInternal);
        return false;
    }
    // The messages may still be held back in the flight, so the sending has succeeded only when
    // end() has as well. A failure of either is reported as the Finished not being sent.
    if (!sendFinished(true, run.ep, run.timeoutMs, run.sp, log) || !flight.end()) {
        log.logError("Failed to send client Finished message.");
        setFailIfUnset(run.sp, kFailFinishedNotSent);
        return false;
    }
    log.logInfo("Sent FINISHED message..");
    return true;
}

// Shared by the full and the resumed handshake. The caller has to have promoted the pending read
// keys, as the Finished read here is encrypted with them.
bool TlsProtocol::clientCheckServerFinished(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    if (!clientReadMore(run, false, kFailReadMore)) {
        return false;
    }
    if (peekHandshakeType() != tls::kFinished) {
        log.logError("Expected FINISHED message from server, but received something else.");
        log.logDataLong("handshakeMessageType", peekHandshakeType());
        (void)sendFatalAlert(run.sp, tls::kUnexpectedMessage, run.ep, log);
        setFail(run.sp, tls::kFailUnexpectedMessage);
        return false;
    }
    uint8_t expected[tls::kMaxFinishedLen];
    uint32_t expectedLen = 0;
    // The verify data covers the transcript before the server's Finished.
    if (!calc_finished(run.ep, run.sp, false, false, log, expected, expectedLen)) {
        log.logError("Failed to calculate expected FINISHED verify data.");
        setFail(run.sp, kFailInternal);
        return false;
    }
    TlsFinished* fin = dequeueFinished(log);
    if (fin == nullptr) {
        log.logError("Bad FINISHED message from server.");
        (void)sendFatalAlert(run.sp, tls::kUnexpectedMessage, run.ep, log);
        setFail(run.sp, tls::kFailUnexpectedMessage);
        return false;
    }
    if (m_serverFinished != nullptr) {
        m_serverFinished->decRefCount();
    }
    // The member takes over the message before it is checked, so the failure path below need not
    // release it.
    m_serverFinished = fin;
    // The length is compared first, so that ctEqual stays within the received data: TLS 1.0 to 1.2
    // use 12 bytes and SSL 3.0 uses 36. The contents are compared in constant time, so the time
    // taken does not tell how many bytes agreed.
    if (fin->m_verifyDataLen != expectedLen || !ctEqual(fin->m_verifyData, expected, expectedLen)) {
        log.logError(m_sessionReused ? "Verify data in Server FINISHED message is invalid (1)."
                                     : "Verify data in Server FINISHED message is invalid (2).");
        (void)sendFatalAlert(run.sp, tls::kHandshakeFailure, run.ep, log);
        setFail(run.sp, kFailBadServerFinished);
        return false;
    }
    log.logInfo("Server's FINISHED verify data is OK.");
    return true;
}

ClientState TlsProtocol::clientServerFinished(TlsHandshakeRun& run) {
    LogBase& log = run.log;
    // At this point our Finished has only just been sent, and a full handshake has the server
    // switch keys after it. A ChangeCipherSpec taken before then is out of order and ends the
    // handshake.
    if (peerCcsTaken()) {
        log.logError("Should not have received the ChangeCipherSpec yet...");
        (void)sendFatalAlert(run.sp, tls::kUnexpectedMessage, run.ep, log);
        setFail(run.sp, kFailInternal);
        return ClientState::Failed;
    }
    // The summary is shared by all reads of the run. It is cleared so that the test after the read
    // speaks of this read alone.
    run.summary.ccsSeen = false;
    if (!clientReadMore(run, true, kFailReadMore)) {
        return ClientState::Failed;
    }
    if (!run.summary.ccsSeen) {
        log.logError("Did not receive the expected ChangeCipherSpec (3)");
        (void)sendFatalAlert(run.sp, tls::kUnexpectedMessage, run.ep, log);
        setFail(run.sp, tls::kFailUnexpectedMessage);
        return ClientState::Failed;
    }
    run.summary.ccsSeen = false;
    // Only after the ChangeCipherSpec has been seen may the read side change keys. The Finished
    // that follows is already protected by the new ones.
    m_records.promotePendingRead();
    if (!clientCheckServerFinished(run)) {
        return ClientState::Failed;
    }
    saveSecureRenegInfo(true, log);
    return ClientState::Done;
}

// ==== TLS 1.3 ====

ClientState TlsProtocol::clientTls13Keys(TlsHandshakeRun& run) {
    // Reads nothing from the peer. The shared secret was computed while the ServerHello was
    // parsed; this step comes before the next read, because in TLS 1.3 what follows the
    // ServerHello is encrypted.
    if (!compute_early_traffic_secret(run.log)) {
        (void)sendFatalAlert(run.sp, tls::kHandshakeFailure, run.ep, run.log);
        setFail(run.sp, kFailTls13);
        return ClientState::Failed;
    }
    return ClientState::Tls13ServerCert;
}

ClientState TlsProtocol::clientTls13ServerCert(TlsHandshakeRun& run) {
    LogContextExitor ctx(run.log, "tls13_server_cert");
    if (!clientReadMore(run, false, kFailReadMore)) {
        return ClientState::Failed;
    }
    // RFC 8446 4.3.2: one CertificateRequest may come between the
    // EncryptedExtensions and the server's Certificate; it is answered
    // after the server's Finished.
    if (peekHandshakeType() == tls::kCertificateRequest) {
        if (m_certificateRequest != nullptr) {
            m_certificateRequest->decRefCount();
        }
        m_certificateRequest = static_cast<TlsCertificateRequest*>(dequeueNextMessage(run.log));
        run.log.logInfo("Dequeued CertificateRequest message.");
        // The Certificate often comes in the same record as the CertificateRequest. A further read
        // is made only when the queue is empty, so that the client does not wait for a message it
        // already holds.
        if (m_handshakeQueue.getSize() == 0 && !clientReadMore(run, false, kFailReadMore)) {
            return ClientState::Failed;
        }
    }
    if (peekHandshakeType() != tls::kCertificate) {
        failUnexpectedHandshakeMessage(peekHandshakeType(), tls::kCertificate, run.ep, run.sp,
                                       run.log);
        return ClientState::Failed;
    }
    if (m_serverCertificates != nullptr) {
        m_serverCertificates->decRefCount();
    }
    m_serverCertificates = static_cast<TlsCertificates*>(dequeueCertificate(run.log));
    // Comes before the CertificateVerify is read: a chain that fails the pin set ends the
    // handshake without its signature being checked.
    if (m_tlsSettings != nullptr && !checkPinSet(run.ep, *m_tlsSettings, run.sp, run.log)) {
        return ClientState::Failed;
    }
    return ClientState::Tls13CertVerify;
}

ClientState TlsProtocol::clientTls13CertVerify(TlsHandshakeRun& run) {
    if (!clientReadMore(run, false, kFailReadMore)) {
        return ClientState::Failed;
    }
    if (peekHandshakeType() != tls::kCertificateVerify) {
        failUnexpectedHandshakeMessage(peekHandshakeType(), tls::kCertificateVerify, run.ep, run.sp,
                                       run.log);
        return ClientState::Failed;
    }
    // The context string is part of what the server signed and has to match RFC 8446 4.4.3 to the
    // letter. It also keeps a signature made for the client's role from being valid here.
    if (!tls13ProcessCertificateVerify("TLS 1.3, server CertificateVerify", run.ep, run.sp,
                                       run.log)) {
        return ClientState::Failed;
    }
    return ClientState::Tls13Finished;
}

ClientState TlsProtocol::clientTls13Finished(TlsHandshakeRun& run) {
    if (!clientReadMore(run, false, kFailReadMore)) {
        return ClientState::Failed;
    }
    if (peekHandshakeType() != tls::kFinished) {
        failUnexpectedHandshakeMessage(peekHandshakeType(), tls::kFinished, run.ep, run.sp,
                                       run.log);
        return ClientState::Failed;
    }
    return tls13ProcessFinished(run.ep, run.timeoutMs, run.sp, run.log) ? ClientState::Done
                                                                        : ClientState::Failed;
}

// Checks the server's Finished, derives the application secrets, sends the client's answer and
// then switches to the application keys. The order is binding, as each step depends on how far the
// transcript has grown and on which keys are in force.
bool TlsProtocol::tls13ProcessFinished(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "tls13ProcessFinished");
    TlsFinished* fin = dequeueFinished(log);
    if (fin == nullptr) {
        log.logError("Expected Finished, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    if (m_serverFinished != nullptr) {
        m_serverFinished->decRefCount();
    }
    m_serverFinished = fin;
    if (!m_keys.tls13CheckServerFinished(*fin, log)) {
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    // Must run before anything of the client's goes into the transcript, as the secrets would
    // otherwise cover too much and differ from the server's.
    if (!m_keys.crypto_calcs_after_finished(log)) {
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailTls13);
        return false;
    }
    // The application secrets above cover the transcript through the
    // server's Finished; the client's Certificate, when asked for, goes in
    // before the client's Finished, whose verify data covers it (RFC 8446
    // 4.4.2, 4.4.4). Both leave under the client handshake traffic key.
    DataBuffer flight;
    if (m_certificateRequest != nullptr) {
        // A configured client chain changes only the log here; the answer sent below is the empty
        // list in either case.
        if (m_clientCertChain != nullptr && m_clientCertChain->numCerts() > 0) {
            log.logInfo("The client certificate is not sent in TLS 1.3.");
        }
        log.logInfo("Sending 0-length certificate (this is normal).");
        // Type 11: the request's context, then an empty certificate list.
        const DataBuffer& context = m_certificateRequest->m_requestContext;
        // One byte for the length of the context, the context itself, and three bytes for the
        // length of the empty list. With an empty context the body is 4 bytes and the whole
        // message 0b 00 00 04 00 00 00 00.
        const uint32_t bodyLen = 1 + context.getSize() + 3;
        // The 24-bit length is written as a zero byte and a 16-bit value, which is enough because
        // the context is at most 255 bytes long. The message goes into the transcript in the same
        // chain, before the verify data below is computed over it.
        const bool certBuilt = flight.ensureCapacity(4 + bodyLen) &&
                               flight.appendByte(tls::kCertificate) && flight.appendByte(0) &&
                               flight.appendUint16Be(static_cast<uint16_t>(bodyLen)) &&
                               flight.appendByte(static_cast<uint8_t>(context.getSize())) &&
                               flight.appendDb(context) && flight.appendByteN(0, 3) &&
                               m_keys.transcript().appendDb(flight);
        if (!certBuilt) {
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            setFail(sp, kFailInternal);
            return false;
        }
    }
    uint8_t verify[tls::kMaxFinishedLen];
    uint32_t verifyLen = 0;
    // Computed with the Certificate, if one was asked for, already in the transcript and the
    // Finished itself not yet in it.
    if (!m_keys.tls13ClientVerifyData(verify, verifyLen, log)) {
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailTls13);
        return false;
    }
    DataBuffer msg;
    // A Finished with 32 bytes of verify data begins with 14 00 00 20. It is added to the
    // transcript and then put behind the Certificate in the flight, so that both go out in one
    // send.
    const bool built = msg.ensureCapacity(4 + verifyLen) && msg.appendByte(tls::kFinished) &&
                       msg.appendByte(0) && msg.appendUint16Be(static_cast<uint16_t>(verifyLen)) &&
                       msg.append(verify, verifyLen) && m_keys.transcript().appendDb(msg) &&
                       flight.appendExact(msg.getData(), msg.getSize());
    if (!built || !sendHandshakeMessages(flight, 3, tls::kTls13, ep, timeoutMs, sp, log)) {
        log.logError("Failed to send our TLS 1.3 Finished message.");
        setFail(sp, kFailTls13);
        return false;
    }
    // Must follow the send above: the client's last handshake messages still belong to the
    // handshake traffic key, and the server could not read them under the application keys.
    if (!installTls13KeysAndIvs(log)) {
        log.logError("Failed to install TLS13 keys after Finished.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        setFail(sp, kFailTls13);
        return false;
    }
    markKeysConfirmed();
    return true;
}

// Checks that the server holds the private key of the certificate it sent. The signed content is
// rebuilt from the transcript, hashed with the hash of the signature scheme and verified with the
// leaf's public key. The dequeued message has to be released on each way out, which is why the
// failure paths call decRefCount themselves.
bool TlsProtocol::tls13ProcessCertificateVerify(const char* context, TlsEndpoint& ep,
                                                SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "tls13ProcessCertificateVerify");
    TlsHandshakeMessage* msg = dequeueCertificateVerify(log);
    if (msg == nullptr) {
        log.logError("Expected CertifificateVerify, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    TlsCertificateVerify* cv = static_cast<TlsCertificateVerify*>(msg);
    // The two bytes are the halves of the TLS 1.3 signature scheme. They are turned into this
    // library's own hash number and a padding kind; a hash of 0 stands for a scheme that is not
    // supported.
    const uint32_t hashByte = cv->m_hashAlg;
    const uint32_t sigByte = cv->m_sigAlg;
    // 1 PKCS#1 v1.5 or ECDSA (by the key), 3 PSS.
    int32_t padding = 1;
    HashAlgorithmId hash = 0;
    switch (hashByte) {
        case 2:
            hash = 1;
            break;
        case 4:
            hash = 7;
            break;
        case 5:
            hash = 2;
            break;
        case 6:
            hash = 3;
            break;
        case 8:
            // In the 08 family the second byte selects the hash, and the RSA-PSS schemes appear
            // twice, once for each kind of RSA key. So 08 04 and 08 09 both give hash 7, and 08 05
            // and 08 0a both give hash 2.
            padding = 3;
            hash = sigByte == 4 || sigByte == 9    ? 7
                   : sigByte == 5 || sigByte == 10 ? 2
                   : sigByte == 6 || sigByte == 11 ? 3
                                                   : 0;
            if (sigByte == 7) {
                padding = 1;
                hash = 7;
            }
            break;
        default:
            break;
    }
    if (hash == 0) {
        log.logDataLong("unsupportedHashAlg", 0);
        cv->decRefCount();
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    // A length of 0 means that no transcript position was recorded for the CertificateVerify, so
    // there is nothing the signature could be checked against.
    if (m_keys.lenBeforeCertVerify() == 0) {
        log.logError("No handshake data for CertificateVerify hash.");
        cv->decRefCount();
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    // 64 spaces, the context string, a zero byte and the transcript hash.
    DataBuffer content;
    uint8_t th[kMaxHashLen];
    // Two hashes are at work and may differ: the transcript is hashed with the hash of the cipher
    // suite, and the content built from it with that of the signature scheme.
    const HashAlgorithmId suiteH = tls::prfHashOf(m_suite.prfHashId);
    m_keys.transcriptHash(suiteH, m_keys.lenBeforeCertVerify(), th);
    // With the server's context string of 33 characters and a SHA-256 suite, the content is 64 +
    // 33 + 1 + 32 = 130 bytes. The transcript hash ends before the CertificateVerify, as a
    // signature cannot cover itself.
    bool ok = content.appendByteN(0x20, 64) && content.append(context, std::strlen(context)) &&
              content.appendByte(0) && content.append(th, hashLength(suiteH));
    uint8_t digest[kMaxHashLen];
    hashBytesRaw(content.getData(), content.getSize(), hash, digest);
    DataBuffer keyDer;
    bool isEc = false;
    if (ok && !getServerCertPublicKey(keyDer, isEc, log)) {
        log.logError("Unable to check CertificateVerify message: no certificate.");
        cv->decRefCount();
        (void)sendFatalAlert(sp, tls::kCertificateUnknown, ep, log);
        return false;
    }
    // Two separate answers: ran says that the check could be carried out, valid that the signature
    // is right. If building the content failed, neither branch below runs and ran stays false,
    // which ends in a refusal.
    bool ran = false;
    bool valid = false;
    const uint8_t* sig = cv->m_signature.getData();
    const uint32_t sigLen = cv->m_signature.getSize();
    if (ok && isEc) {
        _zvEccKey key;
        ran = tlsEcPublicKeyFromSpki(keyDer, key, log) &&
              key.eccVerifyHash(sig, sigLen, digest, hashLength(hash), valid, log);
    } else if (ok) {
        rsa_key key;
        if (!key.loadRsaDer(keyDer, log)) {
            log.logError("Invalid public key DER.");
            cv->decRefCount();
            (void)sendFatalAlert(sp, tls::kBadCertificate, ep, log);
            return false;
        }
        if (padding == 3) {
            // RFC 8446 4.2.3: MGF1 with the signature's hash, and a salt as
            // long as that hash's output.
            valid = verifyRsaPss(sig, sigLen, digest, hashLength(hash), hash, hash,
                                 static_cast<int32_t>(hashLength(hash)), key, log);
            ran = true;
        } else {
            ran = verifyHashDefault(sig, sigLen, digest, hashLength(hash), hash, 1, hash, valid,
                                    key, 0, log);
        }
    }
    // Not earlier, because sig points into the signature buffer of this message.
    cv->decRefCount();
    if (!ran) {
        log.logError("Unable to verify the CertificateVerify signature.");
        (void)sendFatalAlert(sp, tls::kBadCertificate, ep, log);
        return false;
    }
    if (!valid) {
        log.logError("The CertificateVerify signature was invalid.");
        (void)sendFatalAlert(sp, tls::kBadCertificate, ep, log);
        return false;
    }
    log.logInfo("CertificateVerify signature is valid.");
    return true;
}

// ==== Finished messages ====

bool TlsProtocol::buildFinished(TlsEndpoint& ep, SocketParams& sp, bool client, LogBase& log) {
    // Computes the verify data and keeps it in the member for the chosen side, ready for
    // sendFinished. The member is replaced only after the calculation has succeeded, so a failure
    // leaves the previous message in place.
    CritSecExitor lock(this);
    TlsFinished* fin = TlsFinished::createNew();
    if (fin == nullptr) {
        return false;
    }
    if (!calc_finished(ep, sp, true, client, log, fin->m_verifyData, fin->m_verifyDataLen)) {
        fin->decRefCount();
        return false;
    }
    // A reference to the pointer itself, so that the release and the assignment below act on the
    // member of the chosen side.
    TlsFinished*& slot = client ? m_clientFinished : m_serverFinished;
    if (slot != nullptr) {
        slot->decRefCount();
    }
    slot = fin;
    return true;
}

// Needs a buildFinished for the same side before it, and returns false if there is no message to
// send.
bool TlsProtocol::sendFinished(bool client, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                               LogBase& log) {
    CritSecExitor lock(this);
    const TlsFinished* fin = client ? m_clientFinished : m_serverFinished;
    if (fin == nullptr) {
        return false;
    }
    DataBuffer msg;
    const uint32_t n = fin->m_verifyDataLen;
    // Twelve bytes of verify data give a message of 16 bytes beginning with 14 00 00 0c. It joins
    // the transcript only now, after its own verify data has been computed, so that the other
    // side's Finished can cover it.
    if (!msg.appendByte(tls::kFinished) || !msg.appendByte(0) ||
        !msg.appendUint16Be(static_cast<uint16_t>(n)) || !msg.append(fin->m_verifyData, n) ||
        !m_keys.transcript().appendDb(msg)) {
        return false;
    }
    if (log.m_debugLogging) {
        log.logDataHexDb("handshakeHashData_out", msg);
        log.logDataUint32("hashedDataLen", msg.getSize());
    }
    return sendHandshakeMessages(msg, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp, log);
}

// ==== Sessions ====

void TlsProtocol::ensureSecurityParams(LogBase& log) {
    CritSecExitor lock(this);
    // Either direction without parameters is reason enough for a reset. Without write parameters,
    // for example, sendAlert could send nothing.
    if (m_records.currentRead() == nullptr || m_records.currentWrite() == nullptr) {
        resetTlsState(true, false, log);
    }
}

// Fills out with what a later connection needs to resume this session. It is emptied first, so a
// caller that passes a used object and gets false from the test below does not keep a mixture of
// two sessions.
bool TlsProtocol::getSessionInfo(TlsSessionInfo& out) {
    CritSecExitor lock(this);
    out.sessionId.secureClear();
    out.masterSecret.secureClear();
    if (out.serverCerts != nullptr) {
        out.serverCerts->decRefCount();
        out.serverCerts = nullptr;
    }
    out.minorVersion = 0;
    out.cipherSuite[0] = 0;
    out.cipherSuite[1] = 0;
    out.extendedMasterSecret = false;
    out.keyExchangeKind = 0;
    out.mark.reset();
    // A TLS 1.3 session, or one the server gave no id, cannot be resumed by
    // id: it is not remembered. Nor is one that a fatal alert ended (RFC
    // 5246 7.2.2), or one without a mark, which a fatal alert could not end.
    if (m_serverHello == nullptr || m_negotiatedMinor == tls::kTls13 ||
        m_serverHello->m_sessionId.getSize() == 0 || m_keys.masterSecret().getSize() == 0 ||
        m_sessionMark.get() == nullptr || m_sessionMark->ended()) {
        return false;
    }
    // The mark is shared, not copied: a fatal alert that comes after this call still ends the
    // remembered session.
    out.mark = RefPin<TlsSessionMark>(m_sessionMark.get());
    if (m_serverCertificates != nullptr) {
        // The remembered session gets its own reference, so the chain outlives this connection.
        m_serverCertificates->incRefCount();
        out.serverCerts = m_serverCertificates;
    }
    // serverHelloKeepsTheSession compares version, suite and extended_master_secret with these
    // values when the session is resumed, and clientResume takes the key exchange kind from here.
    out.minorVersion = m_negotiatedMinor;
    out.cipherSuite[0] = m_serverHello->m_cipherSuite[0];
    out.cipherSuite[1] = m_serverHello->m_cipherSuite[1];
    out.extendedMasterSecret = m_serverHello->m_extendedMasterSecret;
    out.keyExchangeKind = m_keyExchangeKind;
    // Either copy can fail, and then the result is false although other fields are already filled.
    // A caller has to go by the return value and not by the contents.
    return out.masterSecret.appendDb(m_keys.masterSecret()) &&
           out.sessionId.appendDb(m_serverHello->m_sessionId);
}

// ==== ServerHello ====

bool TlsProtocol::processServerHello(const uint8_t* msg, uint32_t len, TlsEndpoint& ep,
                                     SocketParams& sp, LogBase& log) {
    // Parses a ServerHello or a HelloRetryRequest, judges it and queues it for the state
    // functions. The tests before the queueing let a bad hello go no further; what is remembered
    // from a retry is saved on the way, and the record state for the next message is set at the
    // end.
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processServerHello");
    // The pin gives up the message on each early return, so the refusals below need no release of
    // their own.
    RefPin<TlsServerHello> pin = RefPin<TlsServerHello>::adopt(TlsServerHello::createNew());
    TlsServerHello* hello = pin.get();
    if (hello == nullptr || m_clientHello == nullptr) {
        return false;
    }
    if (m_clientHello->m_afterRetry && TlsServerHello::isRetryRequest(msg, len)) {
        // RFC 8446 4.1.4: a second HelloRetryRequest in one handshake is
        // unexpected, whatever it holds: nothing of it is judged.
        log.logError("Received a second HelloRetryRequest.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        setFail(sp, tls::kFailUnexpectedMessage);
        return false;
    }
    // The alert for a message that cannot be parsed; parseReceived may put a more fitting one in
    // its place.
    uint8_t alert = tls::kDecodeError;
    if (!hello->parseReceived(msg, len, *m_clientHello, alert, log)) {
        (void)sendFatalAlert(sp, alert, ep, log);
        return false;
    }
    // The version is judged before anything else of the hello, and before
    // the messages after it in its record are read (read as messages of a
    // version this client refuses, they would fail on their own, with no
    // alert or another).
    if (!serverHelloVersionAcceptable(*hello, ep, sp, log)) {
        return false;
    }
    const TlsCipherSuiteInfo* suite =
        findCipherSuite(hello->m_cipherSuite[0], hello->m_cipherSuite[1]);
    if (suite != nullptr &&
        !tls::suiteBelongsTo(*suite, static_cast<int32_t>(hello->m_minorVersion))) {
        // RFC 8446 4.1.3 and B.4, RFC 5288 4: a suite is negotiated only in
        // the versions it belongs to, whatever the hello offered.
        log.logError("The server chose a cipher suite of another version.");
        log.logData("cipherSuite", suite->name);
        log.logDataUint32("serverMinorVersion", hello->m_minorVersion);
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    if (m_clientHello->m_afterRetry && !serverHelloKeepsTheRetry(*hello, ep, sp, log)) {
        return false;
    }
    if (!serverHelloKeepsTheSession(*hello, ep, sp, log)) {
        return false;
    }
    // Kept for the check of the next hello in serverHelloKeepsTheRetry, as the retry message
    // itself is released before that hello is read.
    if (hello->m_helloRetryRequest) {
        m_retrySuite[0] = hello->m_cipherSuite[0];
        m_retrySuite[1] = hello->m_cipherSuite[1];
    }
    // The cookie has to be returned unchanged in the second ClientHello, so it is copied out of
    // the message while that is at hand.
    if (hello->m_helloRetryRequest && hello->m_cookie.getSize() != 0) {
        m_retryCookie.clear();
        if (!m_retryCookie.appendDb(hello->m_cookie)) {
            return false;
        }
    }
    const uint32_t group = hello->m_keyShareGroup;
    if (hello->m_keyShare && group != tls::kGroupX25519 && group != tls::kGroupSecp256r1) {
        // secp384r1 and secp521r1 are offered for TLS 1.2's ECDHE; TLS 1.3
        // key shares exist for x25519 and secp256r1 only.
        LogContextExitor kctx(log, "processKeyShareExtension");
        // Both values decide text and alert. A retry that asks for secp384r1, group 24, gets
        // handshake_failure, since that group was offered but has no key share here. A ServerHello
        // that brings a share of group 24 gets illegal_parameter, as this client sent none to
        // match it.
        const bool retry = hello->m_helloRetryRequest;
        const bool offered = group == tls::kGroupSecp384r1 || group == tls::kGroupSecp521r1;
        StringBuffer text;
        text.append(retry ? "The TLS 1.3 server wants a key share of "
                          : "The TLS 1.3 server's key share is of ");
        text.append(group == tls::kGroupSecp384r1   ? "secp384r1"
                    : group == tls::kGroupSecp521r1 ? "secp521r1"
                                                    : "a group that was not offered");
        text.append(" (");
        text.appendUInt(group);
        text.append(retry ? "); this client has key shares for x25519 and secp256r1 only."
                          : "), for which this client sent none.");
        log.logError(text.getString());
        // A retry for a group we offered but cannot share ends the
        // handshake; a group never offered, or a share we never sent, is
        // illegal (RFC 8446 4.2.8).
        (void)sendFatalAlert(sp, retry && offered ? tls::kHandshakeFailure : tls::kIllegalParameter,
                             ep, log);
        return false;
    }
    if (hello->m_keyShare && !hello->m_helloRetryRequest && !m_clientHello->sentKeyShare(group)) {
        // RFC 8446 4.2.8: the server's share answers one of the shares of
        // the hello it answers; after a HelloRetryRequest that is the one
        // group the request named, whatever keys the first hello left.
        log.logError(
            "The TLS 1.3 server's key share is of a group of which the last ClientHello "
            "carried no share.");
        log.logDataUint32("keyShareGroup", group);
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    // A HelloRetryRequest names a group but brings no key, so there is no secret to compute until
    // the real ServerHello arrives.
    if (hello->m_keyShareData.getSize() != 0 && !hello->m_helloRetryRequest &&
        !computeTls13SharedSecret(*hello, log)) {
        log.logError("Failed to compute TLS 1.3 shared secret.");
        (void)sendFatalAlert(
            sp, hello->m_keyShareGroup == 29 ? tls::kHandshakeFailure : tls::kIllegalParameter, ep,
            log);
        return false;
    }
    m_negotiatedMajor = hello->m_majorVersion;
    m_negotiatedMinor = static_cast<int32_t>(hello->m_minorVersion);
    // The pin hands its reference to the queue, from which clientTakeServerHello later fetches the
    // message. The plain pointer is still used below, so the queue has to go on holding the
    // message until this method returns.
    if (!queueMessage(pin.release())) {
        return false;
    }
    if (suite == nullptr) {
        log.logError("Did not find cipher suite!");
        log.logDataHex("cipherSuiteId", hello->m_cipherSuite, 2);
        return false;
    }
    // Copied by value. From here on m_suite supplies the hash for the transcript, for instance
    // when clientHelloRetry replaces the first hello by its digest.
    m_suite = *suite;
    // The table's row of a ServerHello leads to a full TLS 1.2 handshake.
    if (hello->m_helloRetryRequest) {
        // The order of these tests matters. A HelloRetryRequest also carries the TLS 1.3 version,
        // and a TLS 1.3 hello also echoes the session id, so each has to be recognised before the
        // test that it would wrongly satisfy.
        setRecordState(TlsRecordState::ClientAwaitRetryHello, log);
    } else if (m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13) {
        setRecordState(TlsRecordState::Client13AwaitEncryptedExtensions, log);
    } else if (m_clientHello != nullptr && m_clientHello->m_sessionId.getSize() != 0 &&
               m_clientHello->m_sessionId.equals(hello->m_sessionId)) {
        setRecordState(TlsRecordState::ClientAwaitResumeCcs, log);
    }
    log.logData("negotiatedTlsVersion", getVersionName());
    log.logData("negotiatedCipherSuite", suite->name);
    log.logDataUint32("minAcceptableRsaKeySize", m_minRsaKeyBits);
    log.logInfo("ServerHello is OK.");
    return true;
}

}  // namespace zavora
