// The server handshake (SSL 3.0 to TLS 1.2): reading and parsing the
// ClientHello, the choice of version and suite, the server's flight up to
// ServerHelloDone (with DHE or ECDHE parameters signed by the RSA server key
// and an optional CertificateRequest), the client's flight (certificate,
// key exchange, CertificateVerify, ChangeCipherSpec, Finished) and the
// server's Finished. Renegotiation started by either side runs the same path.

#include <cstring>
#include <iterator>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/containers/zvStringTable.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/ZavoraDh.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrngR250.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsExtensions.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsReader.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// ConnectFailReason codes of the server handshake.
constexpr uint32_t kFailInternal = 100;
// Stored through setFailIfUnset, so when the record reader has already left a more precise reason
// that one stays, and 109 only says that the read itself did not succeed.
constexpr uint32_t kFailReadMore = 109;
constexpr uint32_t kFailCcsOrFinishedNotSent = 114;
// Set with setFail, which overwrites, because a mismatch in the client's Finished is the definite
// cause whatever was stored earlier in the handshake.
constexpr uint32_t kFailBadClientFinished = 116;
constexpr uint32_t kFailVersion = 117;
constexpr uint32_t kFailServerHello = 118;
constexpr uint32_t kFailNoClientHello = 119;
constexpr uint32_t kFailFlight = 120;
constexpr uint32_t kFailClientCert = 121;
// The states of this handshake do not store this code: a CertificateUrl message is logged and
// dropped, and if a certificate was needed the refusal carries kFailClientCert.
constexpr uint32_t kFailCertUrl = 122;
constexpr uint32_t kFailKeyExchange = 123;
constexpr uint32_t kFailCertVerify = 124;

// The insufficient_security alert of RFC 5246. It is sent when an RSA key is below the configured
// minimum size, both for the client's key in CertificateVerify and for the server's own key in the
// RSA key exchange.
constexpr uint8_t kAlertInsufficientSecurity = 71;

// These are the library's own hash numbers, not the HashAlgorithm codes of TLS, where SHA-1 is 2
// and SHA-256 is 4. None of them is 0, and svrProcessCertificateVerify relies on that: it uses 0
// for "no scheme matched".
constexpr HashAlgorithmId kHashSha1 = 1;
constexpr HashAlgorithmId kHashSha256 = 7;
constexpr HashAlgorithmId kHashSha384 = 2;
constexpr HashAlgorithmId kHashSha512 = 3;

// The schemes a TLS 1.2 CertificateRequest lists, and so the only ones a
// client's CertificateVerify may use: every RSA PKCS #1 v1.5 hash the check
// takes.
struct CertVerifyScheme {
    // The two bytes as they stand on the wire. CertificateVerify delivers them as separate hash
    // and signature bytes, which are joined before the comparison: hash 4 and signature 1 give
    // 0x0401, rsa_pkcs1_sha256.
    uint16_t id;
    HashAlgorithmId hash;
};
// One table serves both sides of the exchange: compileToServerHelloDone writes the ids into the
// CertificateRequest and svrProcessCertificateVerify accepts nothing else. An entry added here is
// thus offered and accepted at once, so the signature check must be able to handle it.
constexpr CertVerifyScheme kCertRequestSchemes[] = {{tls::kSigRsaPkcs1Sha256, kHashSha256},
                                                    {tls::kSigRsaPkcs1Sha384, kHashSha384},
                                                    {tls::kSigRsaPkcs1Sha512, kHashSha512},
                                                    {tls::kSigRsaPkcs1Sha1, kHashSha1}};

// RFC 8446 4.1.3: the last eight bytes of the random of a server able to
// speak TLS 1.2 that negotiates TLS 1.1 or below.
constexpr uint8_t kDowngradeTls11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

void setFail(SocketParams& sp, uint32_t code) { sp.m_connectFailReason = static_cast<int32_t>(code); }
// Keeps the first reason. Callers use this form after a call that may have stored its own code,
// and setFail where their own code should win.
void setFailIfUnset(SocketParams& sp, uint32_t code) {
    if (sp.m_connectFailReason == 0) {
        setFail(sp, code);
    }
}

// Writes the 3-byte length of a handshake message, high byte first. A length of 70,000 is 0x011170
// and goes out as 01 11 70. Only 24 bits are written, so the value must be below 16,777,216.
bool appendBe24(DataBuffer& out, uint32_t v) {
    return out.appendByte(static_cast<uint8_t>(v >> 16)) &&
           out.appendUint16Be(static_cast<uint16_t>(v & 0xFFFF));
}

// Named curves the server offers for ECDHE, in its order of preference.
struct ServerCurve {
    // The number written into the ServerKeyExchange and kept in m_namedCurve, by which the
    // ClientKeyExchange is later matched to the right kind of key.
    uint32_t id;
    // Passed to the ECC key generator, so it must be a name the generator knows. For x25519 it is
    // only logged, since that key is made by the Curve25519 functions.
    const char* name;
};
// The order decides the result, not the client's order: a client that lists x25519 before
// secp256r1 still gets secp256r1.
constexpr ServerCurve kServerCurves[] = {{tls::kGroupSecp256r1, "secp256r1"},
                                         {tls::kGroupX25519, "x25519"},
                                         {tls::kGroupSecp384r1, "secp384r1"},
                                         {tls::kGroupSecp521r1, "secp521r1"},
                                         {tls::kGroupSecp256k1, "secp256k1"}};

bool clientOffersCurve(const TlsClientHello& hello, uint32_t id) {
    // RFC 8422 4: a client that sends no supported_groups takes any curve;
    // the server then uses secp256r1.
    if (!hello.m_supportedGroups) {
        return id == tls::kGroupSecp256r1;
    }
    switch (id) {
        case tls::kGroupX25519:
            return hello.m_groupX25519;
        case tls::kGroupSecp256r1:
            return hello.m_groupSecp256r1;
        case tls::kGroupSecp384r1:
            return hello.m_groupSecp384r1;
        case tls::kGroupSecp521r1:
            return hello.m_groupSecp521r1;
        case tls::kGroupSecp256k1:
            return hello.m_groupSecp256k1;
        // A curve added to kServerCurves needs a case here as well. Without one it ends up in this
        // branch and is not chosen.
        default:
            return false;
    }
}

// The first of our curves the client takes; null when none.
const ServerCurve* chooseCurve(const TlsClientHello& hello) {
    for (const ServerCurve& c : kServerCurves) {
        if (clientOffersCurve(hello, c.id)) {
            // Points into the static table, so the caller neither owns it nor has to care about
            // its lifetime.
            return &c;
        }
    }
    return nullptr;
}

// The signature schemes the server signs a TLS 1.2 ServerKeyExchange with,
// in its order of preference: digest and RSA padding (1 PKCS #1 v1.5,
// 3 PSS with a salt as long as the digest).
struct SkeScheme {
    // Written in front of the signature in TLS 1.2 so that the client knows which digest and
    // padding to check with.
    uint16_t id;
    HashAlgorithmId hash;
    int32_t padding;
};
constexpr SkeScheme kSkeSchemes[] = {
    {tls::kSigRsaPkcs1Sha256, 7, 1},      {tls::kSigRsaPssRsaeSha256, 7, 3},
    {tls::kSigRsaPkcs1Sha384, 2, 1},      {tls::kSigRsaPssRsaeSha384, 2, 3},
    {tls::kSigRsaPkcs1Sha512, 3, 1},      {tls::kSigRsaPssRsaeSha512, 3, 3},
    {tls::kSigRsaPkcs1Sha1, kHashSha1, 1}};

// The scheme for a TLS 1.2 ServerKeyExchange: the first of ours the client
// listed; without signature_algorithms, rsa_pkcs1_sha1 (RFC 5246
// 7.4.1.4.1). Null when the client listed none of ours.
const SkeScheme* chooseSkeScheme(const TlsClientHello& hello) {
    if (!hello.m_sigAlgs) {
        // Takes the last row, index 6 of 7, which has to remain rsa_pkcs1_sha1. Appending a scheme
        // after it would change what a client without signature_algorithms is given.
        return &kSkeSchemes[sizeof kSkeSchemes / sizeof kSkeSchemes[0] - 1];
    }
    const DataBuffer& offered = hello.m_sigSchemes;
    for (const SkeScheme& s : kSkeSchemes) {
        // The list is a run of 2-byte values. With 6 bytes, i takes 0, 2 and 4; the test on i + 1
        // keeps a lone last byte from being read as half of a pair.
        for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
            if (loadBe16(offered.getData() + i) == s.id) {
                return &s;
            }
        }
    }
    return nullptr;
}

// Covers the ECDSA variant too, although chooseSuiteIfOffered turns such suites down, because the
// framing of the client's point is the same for both.
bool isEcdhe(uint32_t kex) { return kex == tls::kKexEcdheRsa || kex == tls::kKexEcdheEcdsa; }
bool isDhe(uint32_t kex) { return kex == tls::kKexDheRsa || kex == 5; }

}  // namespace

// Drops the ephemeral private keys. It runs at the start and end of a handshake and before new
// parameters are made, so a key does not outlive the handshake it was made for. addServerEcDheEx
// also depends on it: it appends 32 bytes to m_x25519Private, which must be empty by then for the
// later size check to pass.
void TlsProtocol::releaseServerKeys() {
    delete m_serverDhKey;
    m_serverDhKey = nullptr;
    delete m_serverEcKey;
    m_serverEcKey = nullptr;
    m_x25519Private.m_secure = true;
    m_x25519Private.secureClear();
}

// ==== Entry points ====

bool TlsProtocol::serverHandshake(bool renegotiating, bool clientInitiated, _clsTls& settings,
                                  TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                  CertChainRef* chain, LogBase& log) {
    // Tested before the lock, since the lock is taken on this very object.
    if (!isValidObject()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "serverHandshake");
    StringBuffer jsonPath;
    jsonPath.setString(m_jsonPath.getString());
    jsonPath.append(".params");
    // The new chain gets its reference before the old one is released. If both are the same
    // object, its count therefore does not drop to zero in between. A null chain leaves the stored
    // one in place.
    if (chain != nullptr) {
        chain->incRefCount();
        if (m_serverCertChain != nullptr) {
            m_serverCertChain->decRefCount();
        }
        m_serverCertChain = chain;
    }
    m_minRsaKeyBits = static_cast<uint32_t>(settings.minAcceptableRsaSize);
    // Cleared up front so that a handshake that fails early does not leave the names of a previous
    // one behind. serverBuildServerHello fills them in again once version and suite are settled.
    settings.negotiatedTlsVersion.clear();
    settings.negotiatedCipherSuite.clear();
    setAllowedVersions(settings.allowedTlsVersions, jsonPath, log);
    m_isServer = true;
    if (!ensureTlsSettings()) {
        return false;
    }
    // The caller may pass the very object this protocol already holds, in which case there is
    // nothing to copy.
    if (m_tlsSettings != &settings) {
        m_tlsSettings->copyTlsSettings(settings);
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    // The earlier value is remembered and put back after the handshake, so a caller that had
    // already paused the percentage finds it still paused.
    const bool paused = pm != nullptr && pm->m_pausePercent;
    if (pm != nullptr) {
        pm->m_pausePercent = true;
    }
    // The second argument asks for a HelloRequest. It is true only for a renegotiation the server
    // starts; on a first handshake, or when the client started the renegotiation, the ClientHello
    // is awaited or already queued.
    const bool ok = serverHandshake2(renegotiating, renegotiating && !clientInitiated, ep, settings,
                                     timeoutMs, sp, log);
    if (pm != nullptr) {
        pm->m_pausePercent = paused;
    }
    // Done on success and on failure alike: the transcript and the ephemeral keys serve a single
    // handshake, and the next one must not start from leftovers.
    m_keys.restartTranscript();
    releaseServerKeys();
    return ok;
}

// With stopAtCcs true the read may end at a ChangeCipherSpec instead of a handshake message. The
// states ask for that from the ClientKeyExchange on, where the client may switch ciphers next.
bool TlsProtocol::svrReadMore(TlsIncomingSummary& summary, bool stopAtCcs, TlsEndpoint& ep,
                              uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (!readHandshakeMessages(summary, stopAtCcs, ep, timeoutMs, sp, log)) {
        setFailIfUnset(sp, kFailReadMore);
        return false;
    }
    return true;
}

// The states of the server handshake, in the order a full handshake visits
// them, and their names for the log.
enum class ServerState {
    // Entered only when the server itself starts a renegotiation; otherwise the run begins with
    // ReadClientHello.
    SendHelloRequest,
    ReadClientHello,
    ServerHello,
    ServerFlight,
    // Visited even when no CertificateRequest was sent, because this state also reads the first
    // message of the client's flight, which may already be the ClientKeyExchange.
    ClientCertificate,
    ClientKeyExchange,
    CertificateVerify,
    ChangeCipherSpec,
    ClientFinished,
    ServerFinished,
    Done,
    // Must remain the last value: the static_assert on the name table takes the number of states
    // from it.
    Failed,
};

namespace {

// Indexed by the numeric value of the state, so the names have to be in the order of the enum. The
// assertion below compares the counts, not the order.
constexpr const char* kServerStateNames[] = {
    "SendHelloRequest",  "ReadClientHello",   "ServerHello",      "ServerFlight",
    "ClientCertificate", "ClientKeyExchange", "CertificateVerify", "ChangeCipherSpec",
    "ClientFinished",    "ServerFinished",    "Done",              "Failed",
};
static_assert(sizeof kServerStateNames / sizeof kServerStateNames[0] ==
              static_cast<size_t>(ServerState::Failed) + 1);

}  // namespace

// Resets what the last handshake left, then runs a state machine: each state method does its step
// and returns the next state, until Done or Failed. The loop only dispatches; alerts, log entries
// and fail reasons are the business of the state methods.
bool TlsProtocol::serverHandshake2(bool renegotiating, bool sendHelloRequest, TlsEndpoint& ep,
                                   _clsTls& settings, uint32_t timeoutMs, SocketParams& sp,
                                   LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "serverHandshake2");
    m_isServer = true;
    m_lastAlertLevel = 0;
    m_lastAlertDescrip = 0;
    // Looked up before anything is cleared. A ClientHello that is already queued decides below
    // whether the queue and transcript are kept or restarted.
    const bool helloWaiting = peekHandshakeType() == tls::kClientHello;
    // RFC 7627 5.3: a session with the extended master secret keeps it.
    const bool lastUsedEms =
        renegotiating && m_serverHello != nullptr && m_serverHello->m_extendedMasterSecret;
    TlsClientHello* waitingHello = nullptr;
    if (helloWaiting) {
        // A client-started renegotiation: the ClientHello is queued and its
        // bytes are the transcript's start.
        waitingHello = static_cast<TlsClientHello*>(dequeueNextMessage(log));
    }
    // Placed after the old ServerHello's extended master secret flag and the queued ClientHello
    // have been picked up, and before m_clientHello is assigned below, as that assignment does not
    // release an older value.
    clearHandshakeMessages();
    if (!helloWaiting) {
        // Without a waiting ClientHello, nothing queued or hashed so far belongs to this
        // handshake. With one, both must stay, or the Finished values would be computed over a
        // transcript that lacks its first message.
        m_handshakeQueue.removeAllObjects();
        m_keys.restartTranscript();
    } else {
        // With m_clientHello set, svrReadClientHello skips reading and goes straight to its
        // renegotiation checks.
        m_clientHello = waitingHello;
    }
    m_peerCloseNotify = false;
    sp.m_receivedCloseNotify = false;
    releaseServerKeys();
    if (!helloWaiting) {
        setRecordState(TlsRecordState::ServerAwaitClientHello, log);
    }
    // Carries the arguments and the facts one state leaves for a later one, such as gotClientCert,
    // which is set in the certificate state and read in the CertificateVerify state.
    TlsHandshakeRun run{renegotiating, ep, settings, timeoutMs, sp, log, TlsIncomingSummary()};
    run.lastUsedEms = lastUsedEms;
    ServerState state =
        sendHelloRequest ? ServerState::SendHelloRequest : ServerState::ReadClientHello;
    while (state != ServerState::Done && state != ServerState::Failed) {
        if (log.m_verboseLogging) {
            log.logData("serverState", kServerStateNames[static_cast<int>(state)]);
        }
        switch (state) {
            case ServerState::SendHelloRequest:
                state = serverSendHelloRequest(run);
                break;
            case ServerState::ReadClientHello:
                state = serverReadClientHello(run);
                break;
            case ServerState::ServerHello:
                state = serverBuildServerHello(run);
                break;
            case ServerState::ServerFlight:
                state = serverSendFlight(run);
                break;
            case ServerState::ClientCertificate:
                state = serverClientCertificate(run);
                break;
            case ServerState::ClientKeyExchange:
                state = serverClientKeyExchange(run);
                break;
            case ServerState::CertificateVerify:
                state = serverCertificateVerify(run);
                break;
            case ServerState::ChangeCipherSpec:
                state = serverChangeCipherSpec(run);
                break;
            case ServerState::ClientFinished:
                state = serverClientFinished(run);
                break;
            case ServerState::ServerFinished:
                state = serverSendFinished(run);
                break;
            // Done and Failed end the loop before the switch is reached, so this catches only a
            // value without a case of its own, and ends the handshake instead of looping.
            default:
                state = ServerState::Failed;
                break;
        }
    }
    if (state == ServerState::Failed) {
        return false;
    }
    // Reached only through Done, that is after the client's Finished has matched and the server's
    // own has been sent. No step before that point may mark the keys as confirmed.
    markKeysConfirmed();
    setRecordState(TlsRecordState::ServerEstablished, log);
    saveSecureRenegInfo(false, log);
    return true;
}

// ==== Server handshake states ====

bool TlsProtocol::clientCertRequired() const {
    // The same condition compileToServerHelloDone uses to send a CertificateRequest. The two must
    // agree, or the server would refuse a client for lacking a certificate it was not asked for.
    return m_acceptableCaNames != nullptr && m_acceptableCaNames->numStrings() > 0;
}

// Ends the handshake with an alert and returns Failed, so a state can write "return
// serverRefuse(...)". The reason is stored after the alert is sent and so replaces any code the
// sending may have left. Pass a null text when the cause has been logged already.
ServerState TlsProtocol::serverRefuse(TlsHandshakeRun& run, uint8_t alert, uint32_t failCode,
                                      const char* text) {
    if (text != nullptr) {
        run.log.logError(text);
    }
    (void)sendFatalAlert(run.sp, alert, run.ep, run.log);
    setFail(run.sp, failCode);
    return ServerState::Failed;
}

ServerState TlsProtocol::serverSendHelloRequest(TlsHandshakeRun& run) {
    run.log.logInfo("Sending HelloRequest...");
    DataBuffer req;
    // A HelloRequest is nothing but a header: type 0 and a 3-byte length of 0.
    const uint8_t bytes[4] = {0, 0, 0, 0};
    if (!req.appendExact(bytes, 4) ||
        !sendHandshakeMessages(req, m_negotiatedMajor, m_negotiatedMinor, run.ep, run.timeoutMs,
                               run.sp, run.log)) {
        run.log.logError("Failed to send HelloRequest.");
        return ServerState::Failed;
    }
    return ServerState::ReadClientHello;
}

ServerState TlsProtocol::serverReadClientHello(TlsHandshakeRun& run) {
    if (run.log.m_verboseLogging) {
        run.log.logDataBool("bInitialHandshake", !run.renegotiating);
    }
    if (!svrReadClientHello(run.renegotiating, run.ep, run.timeoutMs, run.sp, run.log)) {
        run.log.logError("Failed to receive ClientHello.");
        // svrReadClientHello sends its own alerts, so only a reason is added here, and only if the
        // read did not store one.
        setFailIfUnset(run.sp, kFailNoClientHello);
        return ServerState::Failed;
    }
    const TlsClientHello& hello = *m_clientHello;
    if (run.renegotiating && hello.m_emptyRenegScsv) {
        // RFC 5746 3.7: the SCSV has no place in a renegotiating hello.
        return serverRefuse(
            run, tls::kHandshakeFailure, kFailNoClientHello,
            "A renegotiating ClientHello carries TLS_EMPTY_RENEGOTIATION_INFO_SCSV.");
    }
    // lastUsedEms can be true only in a renegotiation, so a first handshake passes here with or
    // without the extension.
    if (run.lastUsedEms && !hello.m_extendedMasterSecret) {
        return serverRefuse(run, tls::kHandshakeFailure, kFailNoClientHello,
                            "A renegotiating ClientHello drops the extended master secret.");
    }
    // The point format rule is applied only to a hello that names at least one curve of
    // kServerCurves.
    const bool namesOurCurve = hello.m_groupSecp256r1 || hello.m_groupSecp384r1 ||
                               hello.m_groupSecp521r1 || hello.m_groupSecp256k1 ||
                               hello.m_groupX25519;
    if (hello.m_ecPointFormats && !hello.m_ecPointUncompressed && namesOurCurve) {
        // RFC 8422 5.1.2: the uncompressed form is the one every party takes.
        return serverRefuse(run, tls::kIllegalParameter, kFailNoClientHello,
                            "ec_point_formats without the uncompressed form.");
    }
    return ServerState::ServerHello;
}

ServerState TlsProtocol::serverBuildServerHello(TlsHandshakeRun& run) {
    if (!svrChooseProtocolVersion(run.ep, run.sp, run.log)) {
        run.log.logError("Unable to agree on a TLS protocol version.");
        setFail(run.sp, kFailVersion);
        return ServerState::Failed;
    }
    // Starts as internal_error for failures such as lack of memory. buildServerHello changes it to
    // handshake_failure when no suite fits and to illegal_parameter when the null compression
    // method is missing.
    uint8_t helloAlert = tls::kInternalError;
    if (!buildServerHello(run.settings, helloAlert, run.log)) {
        return serverRefuse(run, helloAlert, kFailServerHello);
    }
    if (!ensureTlsSettings()) {
        return serverRefuse(run, tls::kInternalError, kFailInternal);
    }
    // The names go to the caller's settings and to the protocol's own copy. The two may be
    // separate objects, because serverHandshake copies the settings when they differ.
    recordNegotiatedNames(run.settings);
    recordNegotiatedNames(*m_tlsSettings);
    return ServerState::ServerFlight;
}

ServerState TlsProtocol::serverSendFlight(TlsHandshakeRun& run) {
    DataBuffer flight;
    flight.m_secure = true;
    // The flight enters the transcript as one block before it is sent, in exactly the bytes and
    // order the client will hash. If building it fails, the partial buffer is not sent.
    if (!compileToServerHelloDone(flight, run.log) || !m_keys.transcript().appendDb(flight)) {
        // The client would otherwise wait for a flight that never comes.
        return serverRefuse(run, tls::kHandshakeFailure, kFailFlight);
    }
    // More than 16,384 bytes of it are several records: one write.
    TlsFlight oneWrite(*this, run.ep, run.timeoutMs, run.sp, run.log);
    // end() is called only when the messages were handed over without error, and its result counts
    // too: a failure in either means that the client may not have the whole flight.
    if (!sendHandshakeMessages(flight, m_negotiatedMajor, m_negotiatedMinor, run.ep, run.timeoutMs,
                               run.sp, run.log) ||
        !oneWrite.end()) {
        setFailIfUnset(run.sp, kFailFlight);
        return ServerState::Failed;
    }
    run.log.logInfo("Sent handshake messages up to and including ServerHelloDone.");
    flight.secureClear();
    // A CertificateRequest went out exactly when there are CA names.
    setRecordState(clientCertRequired() ? TlsRecordState::ServerAwaitCertificate
                                        : TlsRecordState::ServerAwaitKeyExchange,
                   run.log);
    return ServerState::ClientCertificate;
}

ServerState TlsProtocol::serverClientCertificate(TlsHandshakeRun& run) {
    // Fetches the client's first answer. Depending on the client this is a Certificate, a
    // CertificateUrl or directly the ClientKeyExchange, so the type is looked at before anything
    // is dequeued.
    if (!svrReadMore(run.summary, false, run.ep, run.timeoutMs, run.sp, run.log)) {
        return ServerState::Failed;
    }
    const int32_t type = peekHandshakeType();
    if (type == tls::kCertificate) {
        LogContextExitor cctx(run.log, "handleClientCert");
        if (!svrProcessCertificate(run.ep, run.sp, run.log)) {
            setFail(run.sp, kFailClientCert);
            return ServerState::Failed;
        }
        // A client that declines sends a Certificate message with an empty list. That counts as no
        // certificate, so such a client is refused below if one is required, and otherwise need
        // not send a CertificateVerify.
        run.gotClientCert = m_clientCertificates != nullptr && m_clientCertificates->numCerts() > 0;
    } else if (type == tls::kCertificateUrl) {
        LogContextExitor cctx(run.log, "handleClientCertUrl");
        run.log.logInfo("Logging received client certificate URL....");
        // The message is taken off the queue and released, as its content is not used. It does not
        // set gotClientCert, so a client that answers a CertificateRequest only with a URL is
        // refused below.
        TlsHandshakeMessage* url = dequeueNextMessage(run.log);
        if (url != nullptr) {
            url->decRefCount();
        }
    }
    // Only when a certificate message was consumed is another read needed. If the first read
    // already brought the ClientKeyExchange, it is still queued for the next state and a further
    // read would wait for something else.
    if ((type == tls::kCertificate || type == tls::kCertificateUrl) &&
        !svrReadMore(run.summary, false, run.ep, run.timeoutMs, run.sp, run.log)) {
        return ServerState::Failed;
    }
    // Covers three cases with one test: no certificate message, an empty one, and a URL in place
    // of a certificate.
    if (!run.gotClientCert && clientCertRequired()) {
        return serverRefuse(
            run, tls::kHandshakeFailure, kFailClientCert,
            "The server requires a valid client cert, but the client provided none.");
    }
    return ServerState::ClientKeyExchange;
}

ServerState TlsProtocol::serverClientKeyExchange(TlsHandshakeRun& run) {
    if (peekHandshakeType() != tls::kClientKeyExchange) {
        return serverRefuse(run, tls::kUnexpectedMessage, tls::kFailUnexpectedMessage,
                            "Expected to receive the ClientKeyExchange message.");
    }
    // Sends its own alert on failure in most paths, so only the reason is stored here.
    if (!svrProcessClientKeyExchange(run.ep, run.sp, run.log)) {
        setFail(run.sp, kFailKeyExchange);
        return ServerState::Failed;
    }
    // Stops at the ChangeCipherSpec because records after it are protected with keys that
    // serverChangeCipherSpec has yet to derive. What arrives first may also be a
    // CertificateVerify, which the next state sorts out.
    if (!svrReadMore(run.summary, true, run.ep, run.timeoutMs, run.sp, run.log)) {
        return ServerState::Failed;
    }
    return ServerState::CertificateVerify;
}

ServerState TlsProtocol::serverCertificateVerify(TlsHandshakeRun& run) {
    // A client that sent a certificate proves it holds the key; any other
    // message before the ChangeCipherSpec can only be a CertificateVerify.
    if (m_handshakeQueue.getSize() == 0 && !run.gotClientCert) {
        // An empty queue means that the read ended without another handshake message, and with no
        // client certificate there is no proof to wait for.
        return ServerState::ChangeCipherSpec;
    }
    // Reached with a certificate that needs its proof or with a message nobody expects. The two
    // refusals use the same alert but different reasons, so the caller can tell a missing proof
    // from a stray message.
    if (peekHandshakeType() != tls::kCertificateVerify) {
        return run.gotClientCert
                   ? serverRefuse(run, tls::kUnexpectedMessage, kFailCertVerify,
                                  "Client certificate was not followed by CertificateVerify.")
                   : serverRefuse(run, tls::kUnexpectedMessage, tls::kFailUnexpectedMessage,
                                  "Expected CertificateVerify.");
    }
    if (!svrProcessCertificateVerify(run.ep, run.sp, run.log)) {
        setFail(run.sp, kFailCertVerify);
        return ServerState::Failed;
    }
    // The CertificateVerify has been consumed, so the ChangeCipherSpec still has to be read.
    // Without a CertificateVerify, the read in serverClientKeyExchange has already covered this.
    if (!svrReadMore(run.summary, true, run.ep, run.timeoutMs, run.sp, run.log)) {
        return ServerState::Failed;
    }
    return ServerState::ChangeCipherSpec;
}

ServerState TlsProtocol::serverChangeCipherSpec(TlsHandshakeRun& run) {
    // Checked before any key is derived: a client that goes on without ChangeCipherSpec is refused
    // while the old read state is still in force.
    if (!peerCcsTaken()) {
        return serverRefuse(run, tls::kUnexpectedMessage, tls::kFailUnexpectedMessage,
                            "Did not receive the expected ChangeCipherSpec");
    }
    run.log.logInfo("ChangeCipherSpec has been received.");
    if (!derive_keys(run.ep, run.sp, false, run.log)) {
        run.log.logError("Failed to derive keys.");
        setFail(run.sp, kFailInternal);
        return ServerState::Failed;
    }
    run.log.logInfo("Derived keys.");
    // Only the read side changes here. The client's Finished is the first record under the new
    // keys, so the switch must come after derive_keys and before the next read. The write side
    // follows in serverSendFinished, once the server's own ChangeCipherSpec is out.
    m_records.promotePendingRead();
    run.log.logInfo("Installed new incoming security params.");
    return ServerState::ClientFinished;
}

ServerState TlsProtocol::serverClientFinished(TlsHandshakeRun& run) {
    // The summary is shared by the reads of this handshake and may still hold the ChangeCipherSpec
    // just handled, so the flag is reset before the next read.
    run.summary.ccsSeen = false;
    if (!readHandshakeMessages(run.summary, false, run.ep, run.timeoutMs, run.sp, run.log)) {
        run.log.logError("Failed to read the HANDSHAKE_FINISHED message.");
        setFailIfUnset(run.sp, kFailReadMore);
        return ServerState::Failed;
    }
    if (peekHandshakeType() != tls::kFinished) {
        run.log.logError("Expected FINISHED message from client, but received something else.");
        run.log.logDataLong("handshakeMessageType", peekHandshakeType());
        return serverRefuse(run, tls::kUnexpectedMessage, tls::kFailUnexpectedMessage);
    }
    run.log.logInfo("Dequeue the FINISHED message...");
    // The member takes over the reference of the new message after the old one is released. A null
    // result is stored as well and caught in the test below.
    TlsFinished* fin = dequeueFinished(run.log);
    if (m_clientFinished != nullptr) {
        m_clientFinished->decRefCount();
    }
    m_clientFinished = fin;
    uint8_t expected[tls::kMaxFinishedLen];
    uint32_t expectedLen = 0;
    if (fin == nullptr || !calc_finished(run.ep, run.sp, false, true, run.log, expected, expectedLen)) {
        run.log.logError("Failed to calculate expected FINISHED verify data.");
        setFail(run.sp, kFailInternal);
        return ServerState::Failed;
    }
    // The length is compared first, so the constant-time comparison runs only over bytes both
    // sides have. In TLS 1.0 to 1.2 the verify data is 12 bytes, in SSL 3.0 it is 36.
    if (fin->m_verifyDataLen != expectedLen || !ctEqual(fin->m_verifyData, expected, expectedLen)) {
        return serverRefuse(run, tls::kDecryptError, kFailBadClientFinished,
                            "Verify data in client FINISHED message is invalid.");
    }
    return ServerState::ServerFinished;
}

ServerState TlsProtocol::serverSendFinished(TlsHandshakeRun& run) {
    run.log.logInfo("Sending ChangeCipherSpec...");
    // ChangeCipherSpec and Finished leave in one write.
    TlsFlight finalFlight(*this, run.ep, run.timeoutMs, run.sp, run.log);
    // The order of the next steps is fixed: ChangeCipherSpec goes out under the old write state,
    // promotePendingWrite installs the new keys, and only then is Finished sent, so that it is the
    // first record under them.
    if (!sendChangeCipherSpec(run.ep, run.timeoutMs, run.sp, run.log)) {
        run.log.logError("Failed to send ChangeCipherSpec");
        setFailIfUnset(run.sp, kFailCcsOrFinishedNotSent);
        return ServerState::Failed;
    }
    run.log.logInfo("Sent ChangeCipherSpec message.");
    m_records.promotePendingWrite();
    run.log.logInfo("Installed new outgoing security params.");
    // Built only now, after the client's Finished has been read, because the server's verify data
    // also covers that message.
    if (!buildFinished(run.ep, run.sp, false, run.log)) {
        run.log.logError("Failed to build server Finished message");
        setFail(run.sp, kFailInternal);
        return ServerState::Failed;
    }
    run.log.logInfo("Sending FINISHED message..");
    // The two messages have been sent as part of one flight, so success also needs end() to work;
    // without it the client could still be waiting for the Finished.
    if (!sendFinished(false, run.ep, run.timeoutMs, run.sp, run.log) || !finalFlight.end()) {
        run.log.logError("Failed to send server Finished message.");
        setFailIfUnset(run.sp, kFailCcsOrFinishedNotSent);
        return ServerState::Failed;
    }
    if (run.log.m_verboseLogging) {
        run.log.logInfo("Sent FINISHED message..");
        run.log.logInfo("Handshake completed successfully.");
    }
    return ServerState::Done;
}

// ==== ClientHello ====

bool TlsProtocol::svrReadClientHello(bool renegotiating, TlsEndpoint& ep, uint32_t timeoutMs,
                                     SocketParams& sp, LogBase& log) {
    // Already set when serverHandshake2 found a ClientHello waiting, as in a renegotiation the
    // client started. Then only the renegotiation checks below remain to be done.
    if (m_clientHello == nullptr) {
        // A ClientHello may be in the queue without having been taken; reading again would then
        // wait for a message the client has no reason to send.
        if (peekHandshakeType() != tls::kClientHello) {
            LogContextExitor ctx(log, "readHandshakeMessages");
            TlsIncomingSummary summary;
            if (!readHandshakeMessages(summary, false, ep, timeoutMs, sp, log)) {
                return false;
            }
            // A ChangeCipherSpec makes no sense before the hellos, since no new keys have been
            // agreed that it could switch to.
            if (summary.ccsSeen) {
                log.logError("Received ChangeCipherSpec while trying to read ClientHello.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
        }
        // Tested again because the read above succeeds with other handshake messages too, and the
        // cast below is only valid for a ClientHello.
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
        // On a first handshake the extension may be absent or empty. Data in it means that the
        // client believes it is renegotiating while this side is not, which is the mismatch RFC
        // 5746 is there to detect.
        if (hello.m_renegInfo && hello.m_renegData.getSize() != 0) {
            log.logError("Client renegotiation verify data does not match.");
            log.logDataUint32("receivedVerifyDataSize", hello.m_renegData.getSize());
            (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
            return false;
        }
    } else if (!hello.m_renegInfo) {
        // On a renegotiation the extension is mandatory: without it nothing ties the new handshake
        // to the connection it runs on.
        log.logError("Client does not support the secure renegotiation_info extension.");
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    } else if (hello.m_renegData.getSize() != m_keys.clientVerifyData().getSize() ||
               m_keys.clientVerifyData().getSize() == 0 ||
               !ctEqual(hello.m_renegData.getData(), m_keys.clientVerifyData().getData(),
                        m_keys.clientVerifyData().getSize())) {
        // Reached when the sizes differ, when no verify data is saved, or when the bytes differ.
        // The test for an empty saved value matters because two empty values would otherwise count
        // as equal and let a renegotiation through unproven.
        log.logError("Client renegotiation verify data does not match.");
        log.logDataUint32("receivedVerifyDataSize", hello.m_renegData.getSize());
        log.logDataHexDb("receivedVerifyData", hello.m_renegData);
        log.logDataHexDb("savedClientVerifyData", m_keys.clientVerifyData());
        log.logDataHexDb("savedServerVerifyData", m_keys.serverVerifyData());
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

// ==== ClientHello parsing ====

bool TlsClientHello::parseReceived(const uint8_t* msg, uint32_t len, uint8_t& alert, LogBase& log) {
    // Preset so that the plain "return false" exits, such as a failed append, also leave a defined
    // alert for processClientHello to send.
    alert = tls::kDecodeError;
    auto bad = [&](const char* text) {
        log.logError(text);
        alert = tls::kDecodeError;
        return false;
    };
    TlsReader r(msg, len);
    uint32_t major = 0;
    uint32_t minor = 0;
    const uint8_t* random = nullptr;
    // Version and random are fixed in size, so a body of fewer than 2 + 32 = 34 bytes is refused
    // here.
    if (!r.u8(major) || !r.u8(minor) || !r.take(32, random)) {
        return bad("ClientHello too short.");
    }
    m_majorVersion = major;
    m_minorVersion = minor;
    if (log.m_verboseLogging) {
        log.logDataLong("MajorVersion", static_cast<int32_t>(major));
        log.logDataLong("MinorVersion", static_cast<int32_t>(minor));
    }
    m_random.clear();
    if (!m_random.appendExact(random, 32)) {
        return false;
    }
    // RFC 5246 7.4.1.2: SessionID<0..32>, CipherSuite
    // cipher_suites<2..2^16-2>, CompressionMethod compression_methods<1..2^8-1>.
    TlsReader sid;
    const uint8_t* sidBytes = nullptr;
    // One length byte and 0 to 32 bytes of id; a length of 33 fails. Taking all that is left moves
    // the reader to its end, which is why position() gives the length of the id below.
    if (!r.vector(1, 0, 32, sid) || !sid.take(sid.left(), sidBytes)) {
        return bad("ClientHello session id is malformed.");
    }
    m_sessionId.clear();
    if (!m_sessionId.appendExact(sidBytes, sid.position())) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("SessionIdLen", sid.position());
    }
    TlsReader suites;
    // At least one suite is needed and each takes two bytes, so a list of 5 bytes is refused even
    // though its length field is consistent.
    if (!r.vector(2, 2, 0xfffe, suites) || suites.left() % 2 != 0) {
        return bad("ClientHello cipher suites are malformed.");
    }
    m_cipherSuites.clear();
    // Copied before the loop, because u16 advances the reader and current() and left() would then
    // describe only the rest. The list is kept raw, as chooseSuiteIfOffered searches it byte pair
    // by byte pair.
    if (!m_cipherSuites.appendExact(suites.current(), suites.left())) {
        return false;
    }
    uint32_t suite = 0;
    while (suites.u16(suite)) {
        // The two SCSV values are signals carried in the suite list, not suites. The first is
        // treated like an empty renegotiation_info when the ServerHello is built, the second is
        // used in the fallback check of svrChooseProtocolVersion.
        if (suite == tls::kEmptyRenegotiationInfoScsv) {
            m_emptyRenegScsv = true;
            log.logInfo("Client sent TLS_EMPTY_RENEGOTIATION_INFO_SCSV");
        } else if (suite == tls::kFallbackScsv) {
            m_fallbackScsv = true;
            log.logInfo("Client sent TLS_FALLBACK_SCSV");
        } else if (log.m_verboseLogging) {
            const TlsCipherSuiteInfo* row = TlsProtocol::findCipherSuite(
                static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite & 0xFF));
            if (row != nullptr) {
                log.logData("cipherSuite", row->name);
            }
        }
    }
    TlsReader comp;
    // Only the framing is checked here. Whether the list holds the null method is decided in
    // buildServerHello, which has its own alert for that case.
    if (!r.vector(1, 1, 255, comp)) {
        return bad("ClientHello compression methods are malformed.");
    }
    m_compressionMethods.clear();
    if (!m_compressionMethods.appendExact(comp.current(), comp.left())) {
        return false;
    }
    if (r.atEnd()) {
        // A hello without extensions (RFC 5246 7.4.1.2).
        return true;
    }
    TlsReader exts;
    // The extension block has to fill the rest of the message exactly, so both a block that is cut
    // short and bytes after it are refused.
    if (!r.vector16(exts) || !r.atEnd()) {
        return bad("ClientHello extensions do not add up to the message length.");
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("clientHelloExtensionsLen", exts.left());
    }
    TlsExtensionSet seen;
    while (!exts.atEnd()) {
        uint32_t type = 0;
        TlsReader data;
        // An extension is a 2-byte type, a 2-byte length and the data. For example 00 17 00 00 is
        // an empty extended_master_secret. The data gets a reader of its own, so parsing one
        // extension cannot run into the next.
        if (!exts.u16(type) || !exts.vector16(data)) {
            return bad("ClientHello extension is truncated.");
        }
        if (log.m_verboseLogging) {
            getHelloExtensionName(type, data.left(), log);
        }
        // A repeated type is refused whatever it contains, because otherwise the later copy could
        // change what the earlier one had set. The framing is intact, hence illegal_parameter
        // instead of decode_error.
        if (!seen.insert(type)) {
            log.logError("ClientHello repeats an extension.");
            log.logDataUint32("extensionType", type);
            alert = tls::kIllegalParameter;
            return false;
        }
        // Stores what it finds in this hello, for example the curve flags and the signature
        // schemes, and receives the alert by reference so that it can name a more fitting one.
        if (!tls::readClientHelloExtension(type, data, *this, alert, log)) {
            return false;
        }
    }
    return true;
}

// Parses a received ClientHello and queues it; the handshake picks it up later in
// svrReadClientHello or serverHandshake2. A hello that cannot be parsed is answered with an alert
// here and does not reach the queue.
bool TlsProtocol::processClientHello(const uint8_t* msg, uint32_t len, TlsEndpoint& ep,
                                     SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processClientHello");
    // The pin owns the new message, so every early return releases it. At the end release() gives
    // that reference to queueMessage.
    RefPin<TlsClientHello> pin = RefPin<TlsClientHello>::adopt(TlsClientHello::createNew());
    TlsClientHello* hello = pin.get();
    if (hello == nullptr) {
        return false;
    }
    uint8_t alert = tls::kDecodeError;
    if (!hello->parseReceived(msg, len, alert, log)) {
        (void)sendFatalAlert(sp, alert, ep, log);
        return false;
    }
    if (m_ssl2HelloBytes.getSize() != 0) {
        // RFC 5246 E.2: the transcript starts with the SSL 2.0 message
        // without its 2-byte record header, in place of the TLS form the
        // record layer made of it.
        m_keys.transcript().clear();
        // The stored message is longer than its 2-byte header by the time a converted hello gets
        // here, so the subtraction does not wrap. The buffer is cleared in either case, or a later
        // ClientHello would again be taken for an SSL 2.0 one.
        const bool ok = m_keys.transcript().append(m_ssl2HelloBytes.getData() + 2,
                                                   m_ssl2HelloBytes.getSize() - 2);
        m_ssl2HelloBytes.clear();
        if (!ok) {
            return false;
        }
    }
    if (log.m_verboseLogging) {
        log.logInfo("Queueing ClientHello message.");
        log.logInfo("ClientHello is OK.");
    }
    return queueMessage(pin.release());
}

// ==== SSL 2.0-format ClientHello ====

bool TlsProtocol::readSsl2ClientHello(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                      LogBase& log) {
    LogContextExitor ctx(log, "readSsl2ClientHello");
    // The 2-byte header, msg_type and version are read; they stay in the
    // header buffer the caller read them into.
    const uint8_t* h = m_ssl2HelloBytes.getData();
    if (!ssl2HelloPossible() || m_ssl2HelloBytes.getSize() != tls::kRecordHeaderLen) {
        // Not a server's first record (part of a TLS ClientHello may have
        // come already): SSL 2.0 is not spoken here.
        log.logError("Received SSL 2.0 ClientHello.");
        log.logError("Cannot accept SSL 2.0 connections.");
        m_ssl2HelloBytes.clear();
        (void)sendFatalAlert(sp, tls::kInsufficientSecurity, ep, log);
        sp.m_connectFailReason = tls::kFailSsl2Refused;
        return false;
    }
    // The length has 15 bits, and the top bit of the first byte is the mark of a 2-byte header.
    // The bytes 80 2E thus give 46, and the largest possible value is 32,767.
    const uint32_t msgLen = (static_cast<uint32_t>(h[0] & 0x7F) << 8) | h[1];
    // Clears the stored bytes before it returns, since processClientHello takes a non-empty buffer
    // as the sign of an SSL 2.0-format hello.
    auto refuse = [&](const char* text, uint8_t alert) {
        log.logError(text);
        m_ssl2HelloBytes.clear();
        (void)sendFatalAlert(sp, alert, ep, log);
        sp.m_connectFailReason = tls::kFailSsl2Refused;
        return false;
    };
    // msg_type, version, three lengths.
    if (msgLen < 9) {
        // The smallest fixed part is 1 byte of type, 2 of version and three 2-byte lengths, 9 in
        // all. The test also keeps msgLen - 3 below from wrapping.
        return refuse("SSL 2.0 ClientHello too short.", tls::kDecodeError);
    }
    uint32_t got = 0;
    // Type and version are already in the buffer and count towards msgLen. For a msgLen of 46, 43
    // more bytes are read and the buffer must then hold 2 + 46 = 48.
    if (!ep.receiveUpTo(msgLen - 3, m_ssl2HelloBytes, timeoutMs, sp, log, got) ||
        m_ssl2HelloBytes.getSize() != 2 + msgLen) {
        log.logError("Failed to read the SSL 2.0 ClientHello.");
        m_ssl2HelloBytes.clear();
        return false;
    }
    // RFC 5246 E.2: msg_type, version, cipher_spec_length,
    // session_id_length, challenge_length, then the three fields.
    TlsReader r(m_ssl2HelloBytes.getData() + 3, msgLen - 1);
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t specsLen = 0;
    uint32_t sidLen = 0;
    uint32_t challengeLen = 0;
    const uint8_t* specs = nullptr;
    const uint8_t* sid = nullptr;
    const uint8_t* challenge = nullptr;
    // The three fields must use up the message exactly. Cipher specs are 3 bytes each, a session
    // id is absent or 16 bytes, and the challenge has 16 to 32 bytes so that it fits the 32-byte
    // random.
    if (!r.u8(major) || !r.u8(minor) || !r.u16(specsLen) || !r.u16(sidLen) ||
        !r.u16(challengeLen) || !r.take(specsLen, specs) || !r.take(sidLen, sid) ||
        !r.take(challengeLen, challenge) || !r.atEnd() || specsLen == 0 || specsLen % 3 != 0 ||
        (sidLen != 0 && sidLen != 16) || challengeLen < 16 || challengeLen > 32) {
        return refuse("SSL 2.0 ClientHello lengths do not add up.", tls::kDecodeError);
    }
    // The format is old, but the version inside it may be newer. A major of 3 asks for SSL 3.0 or
    // TLS and can be served; anything lower is a request for SSL 2.0 itself.
    if (major < 3) {
        return refuse("SSL 2.0 ClientHello offers no SSL 3.0 or TLS version.",
                      tls::kProtocolVersion);
    }
    // The same hello in TLS form: the challenge right-aligned in a 32-byte
    // random, the 3-byte cipher specs whose first byte is 0 as suites, null
    // compression, no extensions.
    DataBuffer body;
    bool ok = body.appendByte(static_cast<uint8_t>(major)) &&
              body.appendByte(static_cast<uint8_t>(minor));
    // Fills up on the left: a 16-byte challenge gets 16 zero bytes in front, a 32-byte one none.
    // Client and server must build the same random, or their master secrets would differ.
    for (uint32_t i = challengeLen; ok && i < 32; ++i) {
        ok = body.appendByte(0);
    }
    ok = ok && body.append(challenge, challengeLen) &&
         body.appendByte(static_cast<uint8_t>(sidLen)) && body.append(sid, sidLen);
    DataBuffer suites;
    // A spec of 00 00 2F becomes the suite 00 2F, while 01 00 80 is an SSL 2.0 cipher with no TLS
    // counterpart and is left out.
    for (uint32_t i = 0; ok && i < specsLen; i += 3) {
        if (specs[i] == 0) {
            ok = suites.append(specs + i + 1, 2);
        }
    }
    if (!ok) {
        m_ssl2HelloBytes.clear();
        return false;
    }
    // Possible although specsLen is not 0, namely when the client listed nothing but SSL 2.0
    // ciphers.
    if (suites.getSize() == 0) {
        return refuse("SSL 2.0 ClientHello offers no SSL 3.0 or TLS cipher suite.",
                      tls::kHandshakeFailure);
    }
    ok = body.appendUint16Be(static_cast<uint16_t>(suites.getSize())) && body.appendDb(suites) &&
         body.appendByte(1) && body.appendByte(0);
    // Handed on as that ClientHello, whole (processSsl2Hello); its parse
    // puts the SSL 2.0 message itself into the transcript.
    m_ssl2HelloTlsForm.clear();
    // A handshake header of type and 3-byte length, with the top length byte fixed at 0. That is
    // enough: the SSL 2.0 message is at most 32,767 bytes, and the TLS form turns every 3 bytes of
    // cipher specs into at most 2.
    ok = ok && m_ssl2HelloTlsForm.appendByte(tls::kClientHello) &&
         m_ssl2HelloTlsForm.appendByte(0) &&
         m_ssl2HelloTlsForm.appendUint16Be(static_cast<uint16_t>(body.getSize())) &&
         m_ssl2HelloTlsForm.appendDb(body);
    if (!ok) {
        m_ssl2HelloBytes.clear();
        m_ssl2HelloTlsForm.clear();
        return false;
    }
    log.logInfo("Received an SSL 2.0-format ClientHello offering SSL 3.0 or TLS.");
    return true;
}

// ==== Version and suite ====

bool TlsProtocol::svrChooseProtocolVersion(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    if (m_clientHello == nullptr) {
        log.logError("No ClientHello available.");
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    // RFC 5246 E.1: a client_version above ours gets our highest; one below
    // SSL 3.0 is not spoken here.
    const uint32_t clientMajor = m_clientHello->m_majorVersion;
    if (clientMajor < 3) {
        log.logError("Unexpected SSL/TLS major version number.");
        (void)sendFatalAlert(sp, tls::kProtocolVersion, ep, log);
        return false;
    }
    // A major version above 3 is treated as TLS 1.2. With major 3 the client's own minor is kept
    // and may still be above 3 at this point; buildServerHello lowers it.
    const int32_t clientMinor =
        clientMajor > 3 ? tls::kTls12 : static_cast<int32_t>(m_clientHello->m_minorVersion);
    // The highest version this server would choose.
    int32_t highest = tls::kTls12;
    if (!m_exactVersion) {
        // For example, with a minimum of minor 3 (TLS 1.2) a client that offers minor 2 (TLS 1.1)
        // is refused rather than served at its own version.
        if (clientMinor < m_minMinorVersion) {
            log.logError("Server requires higher TLS version than what client can accept.");
            log.logDataLong("minMinorVersion", m_minMinorVersion);
            log.logDataLong("clientMaxMinorVersion", clientMinor);
            (void)sendFatalAlert(sp, tls::kProtocolVersion, ep, log);
            return false;
        }
        m_negotiatedMajor = 3;
        // The client's version is taken as it is, because the server can go as high as TLS 1.2 in
        // this mode. A client minor of 4 stays 4 only until buildServerHello caps it at 3.
        m_negotiatedMinor = clientMinor;
    } else {
        // With an exact version the client must reach it, but may offer more: for a required minor
        // of 2, a client with minor 3 is accepted and gets 2.
        if (clientMinor < m_reqMinorVersion) {
            log.logError("Server requires higher TLS version than what client can accept.");
            log.logDataLong("reqMinorVersion", m_reqMinorVersion);
            log.logDataLong("clientMaxMinorVersion", clientMinor);
            (void)sendFatalAlert(sp, tls::kProtocolVersion, ep, log);
            return false;
        }
        m_negotiatedMajor = static_cast<uint32_t>(m_reqMajorVersion);
        m_negotiatedMinor = m_reqMinorVersion;
        // With an exact version this is all the server would ever choose, so a client that falls
        // back to just that version has lost nothing and is not refused below.
        highest = m_reqMinorVersion < tls::kTls12 ? m_reqMinorVersion : tls::kTls12;
    }
    // RFC 7507 3: a client that retries at a lower version says so; when we
    // could have spoken a higher one, the retry is a downgrade.
    if (m_clientHello->m_fallbackScsv && clientMinor < highest) {
        log.logError("Client signals a fallback to a version below the highest we support.");
        log.logDataLong("clientMaxMinorVersion", clientMinor);
        (void)sendFatalAlert(sp, tls::kInappropriateFallback, ep, log);
        return false;
    }
    return true;
}

// Tests a single suite against the negotiated version, the client's curves and schemes, and its
// list. Only on success are the ServerHello and m_suite changed, so callers can try one row after
// another. The negotiated minor must be final before the first call, as the row is checked against
// it.
bool TlsProtocol::chooseSuiteIfOffered(const TlsCipherSuiteInfo& row, LogBase& log) {
    if (m_clientHello == nullptr || m_serverHello == nullptr) {
        log.logError("Cannot pick cipher suite, internal error.");
        return false;
    }
    // No TLS 1.3 path and only RSA signatures on this side; the suite must
    // belong to the version chosen.
    if (tls::isTls13Suite(row) || row.keyExchange == tls::kKexEcdheEcdsa ||
        !tls::suiteBelongsTo(row, m_negotiatedMinor)) {
        return false;
    }
    // RFC 8422 5.1: no ECC suite without a curve both sides take; no
    // signed key exchange without a scheme both sides take.
    if (isEcdhe(row.keyExchange) && chooseCurve(*m_clientHello) == nullptr) {
        return false;
    }
    // Below TLS 1.2 the signature hash is fixed by the protocol, so there is no scheme to agree on
    // and the suite need not be dropped for lack of one.
    if ((isEcdhe(row.keyExchange) || isDhe(row.keyExchange)) && m_negotiatedMinor >= tls::kTls12 &&
        chooseSkeScheme(*m_clientHello) == nullptr) {
        return false;
    }
    const DataBuffer& offered = m_clientHello->m_cipherSuites;
    const uint8_t hi = static_cast<uint8_t>(row.suiteId >> 8);
    const uint8_t lo = static_cast<uint8_t>(row.suiteId & 0xFF);
    // Compares byte pairs at even offsets only, so the second byte of one suite and the first of
    // the next are not mistaken for a match.
    for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
        if (offered.getData()[i] == hi && offered.getData()[i + 1] == lo) {
            m_serverHello->m_cipherSuite[0] = hi;
            m_serverHello->m_cipherSuite[1] = lo;
            if (log.m_verboseLogging) {
                log.logData("chosenCipherSuite", row.name);
            }
            // A copy of the row. From here on m_suite decides which key exchange message the
            // flight contains and how the ClientKeyExchange is read.
            m_suite = row;
            return true;
        }
    }
    return false;
}

// Serves the short names in the allowed list. Several suites can share a cipher and key length;
// the first one in table order that passes chooseSuiteIfOffered wins.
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

bool TlsProtocol::buildServerHello(_clsTls& settings, uint8_t& alert, LogBase& log) {
    LogContextExitor ctx(log, "buildServerHello");
    alert = tls::kInternalError;
    if (m_clientHello == nullptr) {
        log.logError("Cannot build ServerHello, no ClientHello is available.");
        return false;
    }
    if (m_negotiatedMajor < 3) {
        log.logError("SSL v2.0 not supported.");
        return false;
    }
    // Brings down a version the client offered above TLS 1.2. It has to happen before the suite
    // search and before the version is written into the ServerHello.
    if (m_negotiatedMinor > tls::kTls12) {
        m_negotiatedMinor = tls::kTls12;
        log.logInfo("Choosing TLS 1.2");
    } else if (log.m_verboseLogging) {
        // Indexed by the minor version: 0 is SSL 3.0 and 3 is TLS 1.2. The cap above bounds the
        // index at the top, and the expression below turns a negative value into 0.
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
    // Filled completely with random bytes first; the downgrade mark then overwrites bytes 24 to 31
    // where it applies, leaving 24 random ones.
    if (!createRandom(m_serverHello->m_random, log)) {
        return false;
    }
    // Left out for an exact version, because a server bound to TLS 1.1 does not speak TLS 1.2
    // under that setting, and the mark would make newer clients abort a connection that was not
    // downgraded.
    if (!m_exactVersion && m_reqMinorVersion >= tls::kTls12 && m_negotiatedMinor <= tls::kTls11) {
        // RFC 8446 4.1.3: a server that speaks TLS 1.2 says so when a client
        // takes it down to TLS 1.1 or below. This server speaks no TLS 1.3,
        // so it never writes the TLS 1.2 form (DOWNGRD 01).
        std::memcpy(m_serverHello->m_random.getData() + 24, kDowngradeTls11,
                    sizeof kDowngradeTls11);
    }
    bool chosen = false;
    StringBuffer allowed;
    allowed.setString(settings.allowedCiphers.getUtf8());
    allowed.trim();
    // An empty or blank list means no restriction: the built-in table is walked in its own order,
    // which is then the server's preference.
    if (allowed.getSize() == 0) {
        log.logInfo("Allowing all default SSL/TLS cipher suites.");
        for (uint32_t i = 0; i < kNumTlsCipherSuites && !chosen; ++i) {
            const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
            // In the default list GCM suites are considered only when the configured version is at
            // least 3.3, that is TLS 1.2. A suite given by its full name in the allowed list does
            // not go through this test.
            if (row.cipherMode == tls::kModeGcm &&
                !(m_reqMajorVersion > 2 && m_reqMinorVersion > 2)) {
                continue;
            }
            chosen = chooseSuiteIfOffered(row, log);
        }
    } else {
        // The comparisons below are against upper-case names, so "aes128" in the settings works
        // like "AES128".
        allowed.toUpperCase();
        _zvStringTable* names = _zvStringTable::createNew();
        if (names == nullptr) {
            return false;
        }
        (void)names->splitAndAppend(allowed.getString(), ',', false, false);
        log.logDataSb("allowedTlsCiphers", allowed);
        // The order of the list is the order of preference. With "AES256, AES128" the 128-bit
        // suites are tried only if no 256-bit one can be used with this client.
        for (int32_t i = 0; i < names->numStrings() && !chosen; ++i) {
            StringBuffer name;
            (void)names->getStringUtf8(i, name);
            name.trim();
            if (name.beginsWith("TLS_")) {
                for (uint32_t k = 0; k < kNumTlsCipherSuites && !chosen; ++k) {
                    // Only the full name matches. A name that starts with TLS_ but is not in the
                    // table chooses nothing, and the search goes on with the next entry.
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
                // The plain name allows both key sizes and prefers 256 bits; 128 is tried only
                // when no 256-bit suite fits.
                chosen = chooseSuiteByCipher(tls::kCipherAes, 32, log) ||
                         chooseSuiteByCipher(tls::kCipherAes, 16, log);
            } else {
                // An unknown name is logged and skipped, not treated as an error. If no other
                // entry fits, the search ends without a suite and the client gets
                // handshake_failure.
                log.logDataSb("unrecognizedAllowedCipher", name);
            }
        }
        ZavoraObject::deleteObject(names);
    }
    if (!chosen) {
        log.logError("Unable to select suitable cipher suite.");
        alert = tls::kHandshakeFailure;
        return false;
    }
    const DataBuffer& comp = m_clientHello->m_compressionMethods;
    bool nullComp = false;
    // The whole list is searched, since the null method may stand at any position in it.
    for (uint32_t i = 0; i < comp.getSize(); ++i) {
        nullComp = nullComp || comp.getData()[i] == 0;
    }
    if (!nullComp) {
        // RFC 5246 7.4.1.2: the list must hold the null method.
        log.logError("Unable to select suitable compression method.");
        alert = tls::kIllegalParameter;
        return false;
    }
    // Null compression is the one method this server selects, which is why the client's list had
    // to contain it.
    m_serverHello->m_compressionMethod = 0;
    // RFC 7627 5.2: a client that offers the extended master secret gets it
    // (SSL 3.0 has no PRF to take it).
    m_serverHello->m_extendedMasterSecret =
        m_clientHello->m_extendedMasterSecret && m_negotiatedMinor > tls::kSsl30;
    return true;
}

// ==== The server's flight ====

bool TlsProtocol::compileServerHello(DataBuffer& out, LogBase& log) {
    if (m_serverHello == nullptr || m_clientHello == nullptr) {
        return false;
    }
    const TlsServerHello& h = *m_serverHello;
    // Version, random, empty session id, suite, compression, and the
    // extensions: the three below, renegotiation_info with both verify data.
    const uint32_t extRoom =
        5 + m_keys.clientVerifyData().getSize() + m_keys.serverVerifyData().getSize() + 6 + 4;
    DataBuffer body;
    DataBuffer ext;
    // The reserve holds 5 bytes of renegotiation_info framing plus both verify data, 6 for
    // ec_point_formats and 4 for extended_master_secret. The single 0 after the random is an empty
    // session id, which tells the client that this session cannot be resumed.
    bool ok = ext.ensureCapacity(extRoom) &&
              body.ensureCapacity(2 + 32 + 1 + 2 + 1 + 2 + extRoom) &&
              body.appendByte(static_cast<uint8_t>(h.m_majorVersion)) &&
              body.appendByte(static_cast<uint8_t>(h.m_minorVersion)) &&
              body.appendDb(h.m_random) && body.appendByte(0) && body.append(h.m_cipherSuite, 2) &&
              body.appendByte(h.m_compressionMethod);
    // Only extensions the client offered go into the answer (RFC 5246
    // 7.4.1.4).
    if (m_clientHello->m_renegInfo || m_clientHello->m_emptyRenegScsv) {
        const uint32_t renegLen =
            m_keys.clientVerifyData().getSize() + m_keys.serverVerifyData().getSize();
        // Judged by the client's data, which svrReadClientHello has let through only when it was
        // equal to the saved value. On a first handshake it is empty, and so is the answer.
        const bool renegotiating = m_clientHello->m_renegData.getSize() != 0;
        const uint32_t dataLen = renegotiating ? renegLen : 0;
        // On a first handshake dataLen is 0 and the extension reads FF 01 00 01 00. With 12 bytes
        // of verify data from each side dataLen is 24 and the extension length 25, one more for
        // the inner length byte.
        ok = ok && ext.appendUint16Be(tls::kExtRenegotiationInfo) &&
             ext.appendUint16Be(static_cast<uint16_t>(dataLen + 1)) &&
             ext.appendByte(static_cast<uint8_t>(dataLen));
        if (renegotiating) {
            ok = ok && ext.appendDb(m_keys.clientVerifyData()) &&
                 ext.appendDb(m_keys.serverVerifyData());
        }
    }
    if (isEcdhe(m_suite.keyExchange) && m_clientHello->m_ecPointFormats) {
        // RFC 8422 5.2: uncompressed only.
        ok = ok && ext.appendUint16Be(tls::kExtEcPointFormats) && ext.appendUint16Be(2) &&
             ext.appendByte(1) && ext.appendByte(0);
    }
    // This flag already combines the client's offer with the version, so the answer is not given
    // in SSL 3.0.
    if (h.m_extendedMasterSecret) {
        ok = ok && ext.appendUint16Be(tls::kExtExtendedMasterSecret) && ext.appendUint16Be(0);
    }
    // Without extensions the length field is left out as well, for the sake of clients that sent
    // none and expect the message to end after the compression method.
    if (ext.getSize() != 0) {
        ok = ok && body.appendUint16Be(static_cast<uint16_t>(ext.getSize())) && body.appendDb(ext);
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ServerHelloSize", body.getSize());
    }
    return ok && out.appendByte(tls::kServerHello) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

// Writes the flight in the order the protocol demands: ServerHello, Certificate, ServerKeyExchange
// for ECDHE and DHE only, CertificateRequest if there are CA names, ServerHelloDone. On failure
// out may hold part of it, and the caller must not send that.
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
    // A certificate chain can exceed 65,535 bytes, so the full 3-byte length is written here,
    // unlike for the ServerHello.
    if (!out.appendByte(tls::kCertificate) || !appendBe24(out, certs.getSize()) ||
        !out.appendDb(certs)) {
        return false;
    }
    // A suite with plain RSA key exchange matches neither branch: the client encrypts to the key
    // in the certificate, so there are no parameters to send.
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
        // RFC 5246 7.4.4: only the certificate type whose keys the
        // CertificateVerify check takes, rsa_sign; a client is never asked
        // for a key it would then be refused for.
        DataBuffer req;
        // The list of certificate types: its length of 1, then the single type.
        bool ok = req.appendByte(1) && req.appendByte(tls::kCertTypeRsaSign);
        // Older versions have no scheme list in this message, and a client would read it as the
        // start of the CA names. For the four schemes the length written is 8 bytes.
        if (m_negotiatedMinor >= tls::kTls12) {
            ok =
                ok && req.appendUint16Be(static_cast<uint16_t>(2 * std::size(kCertRequestSchemes)));
            for (const CertVerifyScheme& cs : kCertRequestSchemes) {
                ok = ok && req.appendUint16Be(cs.id);
            }
        }
        DataBuffer names;
        // Each name is sent in DER form behind its own 2-byte length. One name that cannot be
        // converted fails the whole flight, instead of leaving the client with a shorter list of
        // authorities than configured.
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
    // ServerHelloDone has no body, so its 3-byte length is 0.
    const uint8_t done[4] = {tls::kServerHelloDone, 0, 0, 0};
    return out.append(done, 4);
}

bool TlsProtocol::svrSignKeyExchange(DataBuffer& out, LogBase& log) {
    // out holds the message body so far (the signed parameters).
    const bool tls12 = m_negotiatedMinor >= tls::kTls12;
    const SkeScheme* scheme = nullptr;
    if (tls12) {
        // chooseSuiteIfOffered has already dropped signed suites for a client without a common
        // scheme, so a null result is not expected here. The check protects the uses of scheme
        // below.
        scheme = m_clientHello != nullptr ? chooseSkeScheme(*m_clientHello) : nullptr;
        if (scheme == nullptr) {
            log.logError("Client offers no signature algorithm this server can sign with.");
            return false;
        }
        if (log.m_verboseLogging) {
            log.logDataUint32("serverKeyExchangeScheme", scheme->id);
        }
    }
    DataBuffer digest;
    // Below TLS 1.2 no scheme has been chosen and scheme is null, so 0 is passed as the hash; the
    // conditional keeps the null pointer from being followed.
    if (!composeVerifyData(tls12 ? scheme->hash : 0, digest, log)) {
        return false;
    }
    if (m_serverCertChain == nullptr) {
        log.logError("No server cert chain.");
        return false;
    }
    DataBuffer keyDer;
    keyDer.m_secure = true;
    // Index 0 is the server's own certificate, whose public key the client uses to check this
    // signature. An empty key is treated like a missing one.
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
    // The minimum key size applies to the server's own key as well, so a setting of 2048 stops a
    // server with a 1024-bit certificate from signing.
    if (!ensureTlsSettings() ||
        !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
        return false;
    }
    DataBuffer sig;
    bool ok = false;
    // TLS 1.2 signs with the padding and hash of the agreed scheme. Older versions go through
    // signSslSig, which takes no hash or padding because the protocol leaves no choice.
    if (tls12) {
        ok = padAndSignHash(digest.getData(), digest.getSize(), scheme->padding, scheme->hash, -1,
                            key, 1, true, sig, log);
    } else {
        ok = signSslSig(digest.getData(), digest.getSize(), key, sig, log);
    }
    if (!ok) {
        return false;
    }
    // Only TLS 1.2 has the scheme in front of the signature. With a 2048-bit key this adds 2 + 2 +
    // 256 = 260 bytes after the parameters, in older versions 258.
    if (tls12 && !out.appendUint16Be(scheme->id)) {
        return false;
    }
    return out.appendUint16Be(static_cast<uint16_t>(sig.getSize())) && out.appendDb(sig);
}

bool TlsProtocol::appendSignedKeyExchange(const DataBuffer& params, DataBuffer& out, LogBase& log) {
    // The parameters, then the scheme, length and signature (room for one of
    // up to 4,096 bits; a longer one grows the buffer).
    DataBuffer body;
    // svrSignKeyExchange appends to the buffer it is given, so the parameters have to be in body
    // first. The extra room is 4 bytes for scheme and length plus 512 for the signature.
    if (!body.ensureCapacity(params.getSize() + 4 + 512) || !body.appendDb(params) ||
        !svrSignKeyExchange(body, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ServerKeyExchangeSize", body.getSize());
    }
    return out.appendByte(tls::kServerKeyExchange) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

// Creates the server's ephemeral ECDH key, keeps the private part for svrProcessClientKeyExchange
// and sends the public point signed. The message object remembers the curve, which later tells
// whether the client's value is an X25519 or a point on a named curve.
bool TlsProtocol::addServerEcDheEx(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "addServerEcDheEx");
    // Gives the same answer as during the suite choice, as it depends only on the ClientHello.
    const ServerCurve* curve = chooseCurve(*m_clientHello);
    if (curve == nullptr) {
        log.logError("Client does not support any ECC curves supported by this server.");
        return false;
    }
    log.logData("namedCurve", curve->name);
    releaseServerKeys();
    DataBuffer point;
    if (curve->id == tls::kGroupX25519) {
        // RFC 8422 5.4: the 32-byte u-coordinate, our private key kept in
        // m_x25519Private until the ClientKeyExchange.
        uint8_t priv[32];
        uint8_t pub[32];
        uint8_t copy[32];
        bool made = genRandomFill(sizeof priv, priv);
        if (made) {
            (void)curve25519PublicKey(priv, pub, copy);
            // What is kept is the copy curve25519PublicKey filled in, not priv. The buffer was
            // emptied by releaseServerKeys above, so it holds exactly the 32 bytes the later size
            // check asks for.
            made = m_x25519Private.appendExact(copy, sizeof copy) &&
                   point.appendExact(pub, sizeof pub);
        }
        // Both stack copies of the private key are wiped before the result is looked at, so the
        // failure path does not leave them behind.
        os::secureZero(priv, sizeof priv);
        os::secureZero(copy, sizeof copy);
        if (!made) {
            return false;
        }
    } else {
        // Owned by the member from the start; an early return below needs no clean-up, as
        // releaseServerKeys deletes the key at the end of the handshake.
        m_serverEcKey = new (std::nothrow) _zvEccKey();
        if (m_serverEcKey == nullptr) {
            return false;
        }
        _zvPrngR250 rng;
        // The point is sent behind a 1-byte length, hence the limit of 255. The largest curve in
        // the table, secp521r1, needs 1 + 2 * 66 = 133 bytes.
        if (!m_serverEcKey->generateNewKey_ecc(curve->name, rng, log) ||
            !tlsEcPointBytes(*m_serverEcKey, point) || point.getSize() > 255) {
            return false;
        }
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
    // Curve type 3 (named_curve), the 2-byte curve number, the point length and the point. For
    // secp256r1 that is 03 00 17 41 followed by 65 bytes, 69 in all.
    if (!params.ensureCapacity(4 + point.getSize()) || !params.appendByte(3) ||
        !params.appendUint16Be(static_cast<uint16_t>(curve->id)) ||
        !params.appendByte(static_cast<uint8_t>(point.getSize())) || !params.appendDb(point)) {
        return false;
    }
    return appendSignedKeyExchange(params, out, log);
}

// The finite-field counterpart of addServerEcDheEx. The group is fixed to the 2048-bit MODP group
// 14, as the client has no say in it in this exchange; only the key pair is new for each
// handshake.
bool TlsProtocol::addServerDheEx(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "addServerDheEx");
    releaseServerKeys();
    m_serverDhKey = new (std::nothrow) ZavoraDh();
    // A failure leaves the object in m_serverDhKey, where releaseServerKeys will delete it.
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
    // Prime, generator and public value, each behind a 2-byte length, in the order RFC 5246 7.4.3
    // gives. The client parses and hashes them in this order, so it cannot be changed.
    for (const DataBuffer* v : {&ske.m_dhP, &ske.m_dhG, &ske.m_dhYs}) {
        if (!params.appendUint16Be(static_cast<uint16_t>(v->getSize())) || !params.appendDb(*v)) {
            return false;
        }
    }
    return appendSignedKeyExchange(params, out, log);
}

// ==== The client's flight ====

bool TlsProtocol::svrProcessCertificate(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    // Set to null as well as released, so a failure below does not leave a pointer to the
    // certificates of an earlier handshake for the CertificateVerify check to find.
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
    // The member now owns the reference. The certificates are needed again in
    // svrProcessCertificateVerify, which takes the client's public key from them.
    m_clientCertificates = static_cast<TlsCertificates*>(msg);
    if (log.m_verboseLogging) {
        log.logInfo("Logging received client certificates....");
        logCertificates(m_clientCertificates, log);
    }
    if (clientCertRequired()) {
        if (m_clientCertificates->numCerts() == 0) {
            // An empty Certificate is the client declining; the handshake refuses
            // it once the client certificate is found missing.
            return true;
        }
        (void)orderCertificateChain(m_clientCertificates, log);
        // The chain has been put in order first, since a client may send its certificates in any
        // sequence.
        if (!validateCerts(m_clientCertificates, true, m_tlsSettings, log)) {
            log.logError("Client certificate not verified.");
            (void)sendFatalAlert(sp, tls::kUnsupportedCertificate, ep, log);
            return false;
        }
    } else {
        log.logInfo(
            "The acceptable client cert DN authorities is empty.  Client certs from any authority "
            "will be accepted.");
    }
    return true;
}

// Checks that the client holds the private key of the certificate it sent. It finds the hash,
// computes the digest of the handshake so far, takes the RSA key from the first certificate and
// verifies the signature. Each failed check sends its own alert, so the caller only stores a
// reason.
bool TlsProtocol::svrProcessCertificateVerify(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "svrProcessCertificateVerify");
    TlsHandshakeMessage* msg = dequeueCertificateVerify(log);
    if (msg == nullptr) {
        log.logError("Expected CertifificateVerify, but did not receive it..");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    // Releases the message on every way out. The reference cv and the signature pointer taken from
    // it below are valid as long as the pin exists.
    RefPin<TlsHandshakeMessage> pin = RefPin<TlsHandshakeMessage>::adopt(msg);
    const TlsCertificateVerify& cv = *static_cast<TlsCertificateVerify*>(msg);
    const bool tls12 = m_negotiatedMinor >= tls::kTls12;
    HashAlgorithmId hash = 0;
    if (tls12) {
        // RFC 5246 7.4.8: the algorithm must be one the CertificateRequest
        // listed.
        const uint32_t scheme = (cv.m_hashAlg << 8) | cv.m_sigAlg;
        for (const CertVerifyScheme& cs : kCertRequestSchemes) {
            if (cs.id == scheme) {
                hash = cs.hash;
            }
        }
        // Still 0 when no table entry matched. For example 0x0403, ECDSA with SHA-256, is refused
        // here, as only RSA schemes were requested.
        if (hash == 0) {
            log.logError("CertificateVerify uses a signature algorithm we did not request.");
            log.logDataUint32("signatureScheme", scheme);
            (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
            return false;
        }
    }
    uint8_t digest[kMaxHashLen];
    uint32_t digestLen = 0;
    // Below TLS 1.2 hash is still 0, since the message then names no algorithm.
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
    // The first certificate is the client's own and the others are its issuers, so only the key of
    // this one can have made the signature.
    ZavoraX509* cert = TlsCertificates::certAt(m_clientCertificates, 0, log);
    if (cert == nullptr) {
        log.logError("Unable to check CertificateVerify message: no client certificate.");
        (void)sendFatalAlert(sp, tls::kCertificateUnknown, ep, log);
        return false;
    }
    DataBuffer keyDer;
    rsa_key key;
    if (!cert->x509_getPublicKey(keyDer, log)) {
        log.logError("Failed to get public key from client certificate.");
        log.logError("Non-RSA keys not supported.");
        (void)sendFatalAlert(sp, tls::kCertificateUnknown, ep, log);
        return false;
    }
    if (!key.loadRsaDer(keyDer, log)) {
        log.logError("Invalid public key DER.");
        (void)sendFatalAlert(sp, tls::kCertificateUnknown, ep, log);
        return false;
    }
    // The same minimum the server's key must meet; a client key that is too short is refused
    // before its signature is looked at.
    if (!ensureTlsSettings() ||
        !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
        (void)sendFatalAlert(sp, kAlertInsufficientSecurity, ep, log);
        return false;
    }
    // Two separate results: ran says whether the check could be carried out at all, valid whether
    // the signature matched. Both have to be true, and keeping them apart allows distinct log
    // entries.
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
    // Both kinds of failure give the client the same decrypt_error alert; only the log tells them
    // apart.
    if (!ran || !valid) {
        if (ran) {
            log.logError("CertificateVerify signature is invalid.");
        }
        (void)sendFatalAlert(sp, tls::kDecryptError, ep, log);
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("CertificateVerify signature is valid.");
    }
    return true;
}

// Runs when the message is read, before the handshake reaches the state that uses it, so it only
// stores the body. svrProcessClientKeyExchange interprets it.
bool TlsProtocol::processClientKeyExchange(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processClientKeyExchange");
    // The shortest framed body is a length byte and one byte of data, so anything under 2 bytes
    // cannot be valid for any suite.
    if (len < 2) {
        log.logError("Zero-length ClientKeyExchange message");
        return false;
    }
    // The body is queued whole; its framing depends on the suite and
    // version and is read when the handshake takes it.
    TlsClientKeyExchange* cke = TlsClientKeyExchange::createNew();
    if (cke == nullptr) {
        return false;
    }
    if (!cke->m_exchangeKeys.appendExact(msg, len)) {
        cke->decRefCount();
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Queueing ClientKeyExchange message.");
        log.logDataUint32("ClientKeyExchangeMsgLen", len);
    }
    // The queue takes over the reference, which is why there is no release after this point.
    return queueMessage(cke);
}

namespace {

// The exchange keys of a ClientKeyExchange body: the ECDH point after its
// 1-byte length, DH_Yc after its 2-byte length, the encrypted premaster
// secret after its 2-byte length, except in SSL 3.0 where that one alone
// has none (RFC 6101 5.6.7, RFC 5246 7.4.7, RFC 8422 5.7). False when the
// lengths do not add up to the body.
bool clientExchangeKeys(const DataBuffer& body, uint32_t kex, bool ssl3, const uint8_t*& keys,
                        uint32_t& keysLen) {
    // The caller's pointer will refer to bytes inside body, so body must stay unchanged for as
    // long as the keys are used.
    TlsReader r(body.getData(), body.getSize());
    TlsReader v;
    if (isEcdhe(kex)) {
        // An X25519 value arrives as 20 followed by 32 bytes, 33 in total. A length of 0 is
        // refused by the lower limit.
        if (!r.vector(1, 1, 255, v)) {
            return false;
        }
    } else if (isDhe(kex) || !ssl3) {
        // DHE has the 2-byte length in SSL 3.0 as well, so it is tested first; for RSA the length
        // depends on the version.
        if (!r.vector(2, 1, 0xffff, v)) {
            return false;
        }
    } else {
        // The reader is copied before it is moved to the end: v still covers the whole body, while
        // r passes the atEnd test below.
        v = r;
        if (!r.skip(r.left())) {
            return false;
        }
    }
    // Read before take, which uses up the reader. The atEnd test refuses bytes after the framed
    // value.
    keysLen = v.left();
    return r.atEnd() && v.take(keysLen, keys);
}

}  // namespace

// Keeps out the values that would force a predictable shared secret: 0, 1 and p - 1, and numbers
// of p or above. With p = 23 as a small example, 2 to 21 pass and 22 does not.
bool TlsProtocol::dhPublicValueAcceptable(const uint8_t* yc, uint32_t len, LogBase& log) const {
    // RFC 7919 5.1 (and NIST SP 800-56A 5.6.2.3.1): 1 < Yc < p - 1, in no
    // more bytes than p.
    DataBuffer p;
    if (m_serverDhKey == nullptr || !m_serverDhKey->p.toBigEndian(p) || p.getSize() == 0) {
        return false;
    }
    const uint32_t pLen = p.getSize();
    // A shorter value is fine, as leading zero bytes may be left off; a longer one is refused, and
    // the index arithmetic below relies on that.
    bool ok = len <= pLen;
    if (ok) {
        // Yc and p - 1 as big-endian numbers of p's width: 2 <= Yc < p - 1.
        uint8_t pm1Last = p.getData()[pLen - 1];
        // True for 0 and 1 in any length: all bytes but the last are zero and the last is below 2.
        // So 00 00 01 is small, while 01 00 is not.
        const bool small = [&] {
            for (uint32_t i = 0; i + 1 < len; ++i) {
                if (yc[i] != 0) {
                    return false;
                }
            }
            return len == 0 || yc[len - 1] < 2;
        }();
        // p is odd: p - 1 differs from p in its last byte only.
        pm1Last = static_cast<uint8_t>(pm1Last - 1);
        int cmp = 0;
        for (uint32_t i = 0; i < pLen && cmp == 0; ++i) {
            // Pads Yc with zeros on the left to the width of p. With 256 bytes of p and 255 of Yc,
            // position 0 gives 0 and position 1 gives yc[0].
            const uint8_t a = i + len >= pLen ? yc[i + len - pLen] : 0;
            const uint8_t b = i + 1 == pLen ? pm1Last : p.getData()[i];
            cmp = a < b ? -1 : a > b ? 1 : 0;
        }
        // cmp is 0 when Yc equals p - 1, so only a strictly smaller value is accepted.
        ok = !small && cmp < 0;
    }
    if (!ok) {
        log.logError("The client's DH public value is out of range.");
        log.logDataUint32("dhYcLen", len);
    }
    return ok;
}

// Turns the client's message into the premaster secret by way of X25519, a named curve, DHE or RSA
// decryption, and then derives the master secret. Errors in ECDHE and DHE are answered with an
// alert at once. An RSA decryption that fails is not: it goes on with a random secret, so that the
// client cannot tell it from a good one.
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
    // Kept in the member because keys, set below, points into its buffer until the premaster
    // secret is computed.
    m_clientKeyExchange = static_cast<TlsClientKeyExchange*>(dequeueNextMessage(log));
    log.logInfo("Dequeued ClientKeyExchange message.");
    const uint8_t* keys = nullptr;
    uint32_t keysLen = 0;
    if (m_clientKeyExchange == nullptr ||
        !clientExchangeKeys(m_clientKeyExchange->m_exchangeKeys, m_suite.keyExchange,
                            m_negotiatedMinor == tls::kSsl30, keys, keysLen)) {
        log.logError("ClientKeyExchange lengths do not add up.");
        (void)sendFatalAlert(sp, tls::kDecodeError, ep, log);
        return false;
    }
    // A reference into m_keys: whichever branch runs writes its result directly to the place
    // computeMasterSecret works from.
    DataBuffer& premaster = m_keys.freshPremasterSecret();
    bool computed = false;
    if (isEcdhe(m_suite.keyExchange)) {
        if (m_serverKeyExchange == nullptr) {
            log.logError("Missing server ECC key exchange info.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        // An ECDH secret does not begin with the client's version as an RSA premaster does, so
        // there is nothing to check in it.
        m_checkPremasterVersion = false;
        if (m_serverKeyExchange->m_namedCurve == tls::kGroupX25519) {
            uint8_t secret[32];
            // Checks both lengths, since curve25519SharedSecret takes plain pointers and gets no
            // sizes. The private key has 32 bytes only if addServerEcDheEx stored it in this
            // handshake.
            if (keysLen != 32 || m_x25519Private.getSize() != 32) {
                // RFC 8422 5.11: an X25519 public value is 32 bytes.
                log.logError("Client's x25519 public key is not 32 bytes.");
                (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
                return false;
            }
            if (!curve25519SharedSecret(m_x25519Private.getData(), keys, secret)) {
                // RFC 8422 5.11: an all-zero shared secret is refused.
                log.logError("X25519 shared secret is all zeros.");
                (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
                return false;
            }
            computed = premaster.appendExact(secret, sizeof secret);
            // The secret now lives in premaster, so the stack copy is wiped at once, whether or
            // not the append worked.
            os::secureZero(secret, sizeof secret);
        } else {
            // The name is looked up from the curve the server sent, so the client's point is read
            // on that curve and not on one of the client's choosing.
            const char* name = getCurveName(m_serverKeyExchange->m_namedCurve);
            _zvEccKey client;
            if (name == nullptr || m_serverEcKey == nullptr ||
                !tlsEcPublicKeyFromPoint(name, keys, keysLen, client, log)) {
                log.logError("Failed to load clients's ECDH public key.");
                (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
                return false;
            }
            // RFC 8422 5.11: a point off the curve (or the point at
            // infinity as result) is refused at once; only RSA's premaster
            // takes the random path below.
            if (!m_serverEcKey->sharedSecret(client, premaster, log)) {
                log.logError("Failed to load clients's ECDH public key.");
                (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
                return false;
            }
            computed = true;
        }
    } else if (isDhe(m_suite.keyExchange)) {
        if (m_serverKeyExchange == nullptr || m_serverDhKey == nullptr) {
            log.logError("Missing server key exchange info.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        m_checkPremasterVersion = false;
        // The range check must come before computeK, because a value such as 1 would give a shared
        // secret anyone can guess.
        if (!dhPublicValueAcceptable(keys, keysLen, log)) {
            (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
            return false;
        }
        ZavoraBignum yc;
        if (!yc.fromBigEndian(keys, keysLen) || !m_serverDhKey->computeK(yc) ||
            !m_serverDhKey->K.toBigEndian(premaster)) {
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        computed = true;
    } else {
        log.logInfo("Decrypting encrypted pre-master secret...");
        log.logDataUint32("EncryptedPreMasterSecretLen", keysLen);
        if (m_serverCertChain == nullptr) {
            log.logError("No server cert chain.");
            (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
            return false;
        }
        DataBuffer keyDer;
        keyDer.m_secure = true;
        // Plain RSA exchange uses the key of the certificate itself, at index 0, and not an
        // ephemeral one. releaseServerKeys therefore has nothing to do with it.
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
        // A failure here only leaves computed false and sends no alert, in contrast to the key
        // loading errors above, which do not depend on what the client encrypted.
        computed = decryptAndUnpad(keys, keysLen, nullptr, 0, 1, 1, 1, false, key, 1, true,
                                   premaster, log);
        // An RSA premaster secret is 2 bytes of client version and 46 random bytes. Another length
        // is handled like failed padding, with the random replacement below.
        if (computed && premaster.getSize() != 48) {
            log.logError("Premaster secret size is not 48.");
            computed = false;
        }
    }
    if (!computed) {
        // RFC 5246 7.4.7.1: go on with a random premaster secret; the
        // Finished check fails instead, so a padding oracle learns nothing.
        if (!m_keys.randomPremasterSecret(static_cast<uint8_t>(m_clientHello->m_majorVersion),
                                          static_cast<uint8_t>(m_clientHello->m_minorVersion),
                                          log)) {
            return false;
        }
        // Set along with the random replacement, whose first two bytes are given as the version
        // from the ClientHello.
        m_checkPremasterVersion = true;
        log.logError(
            "Failed to decrypt premaster secret, but proceeding as described in section 7.4.7.1 "
            "of RFC 5256.");
    }
    if (log.m_verboseLogging) {
        log.logDataHexDb("premasterSecret_a", premaster);
    }
    // Runs the same way for a real and a replaced premaster secret. In the second case the two
    // sides hold different master secrets, and serverClientFinished is where the handshake then
    // ends.
    if (!computeMasterSecret(log)) {
        (void)sendFatalAlert(sp, tls::kInternalError, ep, log);
        return false;
    }
    return true;
}

}  // namespace zavora
