#pragma once
// The TLS engine: its state and settings, the record layer, alerts and
// closure. The handshakes work on the same object; the transcript and the
// key schedule are a TlsKeySchedule of it.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArrayRc.h"
#include "core/text/StringBuffer.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsKeySchedule.h"
#include "net/tls/TlsRecordLayer.h"
#include "net/tls/TlsRecordState.h"
#include "net/tls/TlsRenegotiationFlag.h"

namespace zavora {

class LogBase;
class SocketParams;
class ExtIntArray;
class TlsEndpoint;
class CertChainRef;
class Certificate;
class SystemCertsHolder;
class ZavoraX509;
class _clsTls;
class _zvStringTable;
class _zvEccKey;
class ZavoraDh;
class rsa_key;
struct TlsHandshakeRun;
enum class ClientState;
enum class ServerState;

// SSL 3.0 to TLS 1.3, client or server, over a TlsEndpoint. One engine lives
// in each TLS channel for the channel's whole life and is reset, not rebuilt,
// before each connection.
//
// Layers, bottom up: records are read and written one at a time with the
// current parameters of their direction, held by the record layer
// (m_records, TlsRecordLayer), whose protection knows nothing of the
// handshake (TlsSecurityParams);
// received records are dispatched by content type: ChangeCipherSpec into a
// flag, alerts into the alert state, handshake bytes into the record layer,
// which hands back whole messages to check and queue, application data into
// the caller's buffer or m_appData.
//
// Locking. The engine is its own recursive lock; every entry point takes it
// for its whole run. Around each blocking transport call (reading one record,
// writing one record) the record layer leaves it once and takes it back
// afterwards, so that a thread waiting for data does not hold up a sender:
// the entry points that receive and send application data hold it once when
// they reach the transport, so it is free during the call; the ones that hold
// it for their whole run (sendFatalAlert, sendCloseNotify, readCloseNotify,
// sendChangeCipherSpec, and a handshake around its reads) keep it held.
// Meanwhile the parameters in use are pinned (a reference), so that keys
// installed by another thread cannot free them. The record layer's own send
// lock and its reader's use of the record outside the lock are described in
// TlsRecordLayer.h.
//
// No data is public: the settings, the negotiated version and suite and the
// alert and closure state are read through accessors; the record layer
// (TlsRecordLayer: the cipher state of both directions, the record read,
// reassembly and flights), the transcript and key schedule (TlsKeySchedule)
// and the current handshake's messages and queue are the engine's own. Tests
// reach them through TlsProtocolTestAccess.
class TlsProtocol : public ZavoraCritSec, public ZavoraObject {
    friend class TlsProtocolTestAccess;
    // A second ClientHello takes the group and cookie of the
    // HelloRetryRequest from the handshake state.
    friend class TlsClientHello;

public:
    // Idle time-outs from 1 to 2,999 ms of handshake, ChangeCipherSpec and
    // alert writes are raised to this.
    static constexpr uint32_t kMinShortSendMs = 3000;
    static uint32_t raiseShortTimeout(uint32_t ms) {
        return ms >= 1 && ms < kMinShortSendMs ? kMinShortSendMs : ms;
    }

    TlsProtocol();
    // resetTlsState(false, true) on a quiet log.
    ~TlsProtocol() override;
    TlsProtocol(const TlsProtocol&) = delete;
    TlsProtocol& operator=(const TlsProtocol&) = delete;

    // ==== State and settings (TlsProtocol.cpp) ====

    // Under the lock: m_tls13Enabled from the log's options ("EnableTls13",
    // any case); releases the handshake messages, the settings, the four
    // parameter objects and the queue; wipes the secrets of the last
    // handshake; clears the per-connection flags, the partial handshake
    // bytes and the held application data. With newParams, four fresh
    // parameter objects. With newCaNames the CA-name table is deleted, and
    // replaced by a new empty one when newParams is set too.
    void resetTlsState(bool newParams, bool newCaNames, LogBase& log);
    // Sets the required, minimum and exact version rules from a version code
    // (see the table in the source) and stores the rule's text in the log's
    // JSON record under jsonPath + ".allowConnectionOnlyIfServerChooses".
    void setAllowedVersions(int32_t code, StringBuffer& jsonPath, LogBase& log);
    // "SSL 3.0" ... "TLS 1.3" for the negotiated version; "NONE" otherwise.
    const char* getVersionName() const;
    // The negotiated version and suite names into the settings' outputs.
    void recordNegotiatedNames(_clsTls& settings);
    bool isSessionReused() const { return m_sessionReused; }
    // The version rules setAllowedVersions left.
    int32_t reqMajorVersion() const { return m_reqMajorVersion; }
    int32_t reqMinorVersion() const { return m_reqMinorVersion; }
    bool exactVersion() const { return m_exactVersion; }
    int32_t minMinorVersion() const { return m_minMinorVersion; }
    // The version in force after the hellos (minor 4 is TLS 1.3; 0.0 before
    // any) and the suite (the null suite before any).
    uint32_t negotiatedMajor() const { return m_negotiatedMajor; }
    int32_t negotiatedMinor() const { return m_negotiatedMinor; }
    const TlsCipherSuiteInfo& suite() const { return m_suite; }
    // Settings of the current handshake (one reference kept by the engine),
    // or null.
    _clsTls* tlsSettings() const { return m_tlsSettings; }
    // TLS 1.3 is offered (see resetTlsState).
    bool tls13Enabled() const { return m_tls13Enabled; }
    // The last handshake started on the engine was a server's.
    bool isServer() const { return m_isServer; }
    // The level and description of the last alert received (0 before any).
    int32_t lastAlertLevel() const { return m_lastAlertLevel; }
    int32_t lastAlertDescrip() const { return m_lastAlertDescrip; }
    // The peer's close_notify was received (on any thread).
    bool peerCloseNotify() const { return m_peerCloseNotify.load(); }
    // A renegotiation started by the peer runs on the receiving thread; a
    // sending thread waits for its end (true at once when none runs; false
    // when one still runs after ms milliseconds).
    bool isRenegotiating() const { return m_renegotiating.load(); }
    bool waitRenegotiationEnd(uint32_t ms) { return m_renegotiating.waitUntilDown(ms); }
    // Acceptable client-certificate issuers (owned by the engine; null only
    // when memory ran out): a server given names requires a client
    // certificate.
    _zvStringTable* acceptableCaNames() const { return m_acceptableCaNames; }
    // A settings object when there is none; false only when memory runs out.
    bool ensureTlsSettings();
    // 32 bytes: the Unix time in seconds (big-endian), then 28 random bytes.
    bool createRandom(DataBuffer& out, LogBase& log);

    // The type of the oldest queued message; -1 for an empty queue.
    int32_t peekHandshakeType();
    // The oldest message when it is of the named type (the caller receives
    // the reference), else null with the queue untouched.
    TlsHandshakeMessage* dequeueCertificateVerify(LogBase& log);
    TlsHandshakeMessage* dequeueCertificate(LogBase& log);
    TlsFinished* dequeueFinished(LogBase& log);
    TlsHandshakeMessage* dequeueServerHello(LogBase& log);
    // The oldest message of any type, or null.
    TlsHandshakeMessage* dequeueNextMessage(LogBase& log);
    // Releases the held messages of the last handshake.
    void clearHandshakeMessages();

    // True when the four parameter objects carry their marks (a mismatch is
    // only reported).
    bool checkParamsValid() const;
    // Make the given parameters (whose reference passes to the engine) the
    // current ones of their direction, sequence number 0; the former current
    // ones are released. The caller then creates fresh pending ones.
    void installIncomingParams(TlsSecurityParams* params);
    void installOutgoingParams(TlsSecurityParams* params);
    // The keys in force in both directions are those of a completed
    // handshake (its Finished messages checked): records under them are of
    // the application epoch.
    void markKeysConfirmed();

    // The suite row with these two id bytes, or null (never the end row).
    static const TlsCipherSuiteInfo* findCipherSuite(uint8_t hi, uint8_t lo);
    // The 32 bytes of the held ServerHello's random, or null with "ServerHello
    // is missing." or "Server random is not 32 bytes.".
    const uint8_t* getServerRandom(LogBase& log);

    // ==== Key derivation up to TLS 1.2 (TlsProtocol_Keys.cpp) ====
    //
    // The engine's side of the key schedule (m_keys): the hellos' randoms
    // handed to it, the keys it derives installed, the alerts a failed step
    // calls for.

    // The 48-byte master secret from the premaster secret (then wiped); a
    // resumed session keeps the remembered one. An RSA premaster whose
    // version differs from the ClientHello's is replaced by a random one
    // without failing (RFC 5246 7.4.7.1).
    bool computeMasterSecret(LogBase& log);
    // The key block cut into the pending parameters of both directions;
    // acting as client, the client's keys go to the writing side. Sends
    // internal_error or illegal_parameter when the randoms or the master
    // secret are missing.
    bool derive_keys(TlsEndpoint& ep, SocketParams& sp, bool asClient, LogBase& log);
    // Finished verify data ("client finished" or "server finished"; SSL 3.0:
    // 36 bytes of MD5 and SHA-1 hashes) over the transcript up to the mark
    // before the received Finished, or over all of it when asked or when
    // there is no mark. out has room for 64 bytes. Sends the fatal alert a
    // failure calls for.
    bool calc_finished(TlsEndpoint& ep, SocketParams& sp, bool wholeTranscript, bool clientLabel,
                       LogBase& log, uint8_t* out, uint32_t& outLen);
    // The digest a ServerKeyExchange signature covers: client random, server
    // random and the signed parameters, hashed by id in TLS 1.2 (0 gives an
    // empty result), MD5 then SHA-1 before.
    bool composeVerifyData(int32_t hashId, DataBuffer& out, LogBase& log);
    // Keeps the peer's renegotiation_info flag and both Finished verify data
    // of the handshake just completed, for the next hello.
    void saveSecureRenegInfo(bool fromServerHello, LogBase& log);

    // ==== TLS 1.3 keys (TlsProtocol_Tls13Keys.cpp) ====

    // After the ServerHello: the suite from the ServerHello (a suite of an
    // earlier version is refused), the schedule's handshake secrets (an
    // empty shared secret is refused), and their keys and IVs installed for
    // both directions.
    bool compute_early_traffic_secret(LogBase& log);
    // The write keys and IVs into fresh parameters of both directions, made
    // current.
    bool installTls13KeysAndIvs(LogBase& log);
    // A key update of one direction (RFC 8446 4.6.3): its traffic secret
    // moves to the next one, whose key and IV go into fresh parameters made
    // current (sequence number 0). The new secret is kept for the next
    // update.
    bool tls13UpdateTrafficKeys(bool writing, LogBase& log);

    // ==== Cipher suites and ClientHello (TlsProtocol_ClientHello.cpp) ====

    // A new m_clientHello: version, random, session id (when resuming),
    // compression and the suites chosen from the settings' AllowedCiphers.
    // The minimum RSA key size the keywords name is written to settings.
    bool initClientHello(bool afterRetry, _clsTls& settings, SocketParams& sp, LogBase& log);
    // Appends to the ClientHello every table row named (name given) or of
    // the cipher code and key length, unless it belongs to no version
    // offered (a TLS 1.3 suite without TLS 1.3, GCM below TLS 1.2) or was
    // already chosen.
    bool addCipherSuites(uint32_t cipherCode, uint32_t keyLen, const char* name,
                         ExtIntArray& chosen, LogBase& log);
    // Builds m_clientHello, appends it to the transcript and sends it.
    bool sendClientHello(bool afterRetry, bool renegotiating, TlsEndpoint& ep, uint32_t timeoutMs,
                         SocketParams& sp, LogBase& log);
    // A fresh key-share key (x25519 or secp256r1) and the key_share extension
    // appended to out.
    bool gen_key_shares(bool x25519, bool secp256r1, DataBuffer& out, LogBase& log);

    // ==== Client handshake (TlsProtocol_Client.cpp) ====

    // The public entry: the SNI name from the host name (none for an IP
    // address or "localhost"), the version rules and a copy of the settings,
    // then clientHandshake2. A failure releases the handshake's messages.
    bool clientHandshake(bool renegotiating, const StringBuffer& hostname, TlsEndpoint& ep,
                         _clsTls& settings, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The handshake itself: a loop over the client states (see the source),
    // each one small function; a failure leaves its ConnectFailReason code.
    bool clientHandshake2(bool renegotiating, TlsEndpoint& ep, _clsTls& settings,
                          uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Parses, checks and queues a ServerHello (or HelloRetryRequest); a TLS
    // 1.3 key share gives the shared secret at once. Its version is judged
    // first, before anything the record holds after it: one not offered or
    // below the minimum is refused (protocol_version or handshake_failure,
    // code 107; a major version other than 3 unexpected_message, code 105),
    // as is a second HelloRetryRequest (unexpected_message, code 102,
    // nothing else of it judged) and a suite of another version
    // (illegal_parameter). Bad input sends the alert its parse names.
    bool processServerHello(const uint8_t* msg, uint32_t len, TlsEndpoint& ep, SocketParams& sp,
                            LogBase& log);
    // Takes the queued CertificateVerify and checks its TLS 1.3 signature
    // over the transcript with the server certificate's key.
    bool tls13ProcessCertificateVerify(const char* context, TlsEndpoint& ep, SocketParams& sp,
                                       LogBase& log);
    // Takes the server's Finished, checks it, derives the application
    // secrets, sends the client's Certificate (an empty one, when the server
    // asked for one) and Finished, and installs the application keys.
    bool tls13ProcessFinished(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // A new Finished of the client (or server) with its verify data over the
    // whole transcript.
    bool buildFinished(TlsEndpoint& ep, SocketParams& sp, bool client, LogBase& log);
    // The held Finished framed, appended to the transcript and sent.
    bool sendFinished(bool client, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                      LogBase& log);
    // Fresh parameter sets (resetTlsState) when either current one is
    // missing; the TLS channel calls it before an implicit-TLS handshake.
    void ensureSecurityParams(LogBase& log);
    // What a later connection needs to resume this session, with the
    // session's mark. False, with the output emptied, after TLS 1.3, when
    // the server gave no session id, or when a fatal alert ended a
    // connection of the session: such sessions are not remembered.
    bool getSessionInfo(TlsSessionInfo& out);

    // ==== Certificate messages (TlsProtocol_Messages.cpp) ====

    // Each parses and queues one received message; false for a malformed
    // one (a certificate that does not load included).
    bool processCertificates(const uint8_t* msg, uint32_t len, LogBase& log);
    // The CertificateRequest of SSL 3.0 to TLS 1.2.
    bool processCertificateRequest(const uint8_t* msg, uint32_t len, LogBase& log);
    // The TLS 1.3 CertificateRequest (RFC 8446 4.3.2): its context kept, its
    // extensions checked, signature_algorithms required. A malformed one
    // sends decode_error, one without signature_algorithms missing_extension.
    bool processTls13CertificateRequest(const uint8_t* msg, uint32_t len, TlsEndpoint& ep,
                                        SocketParams& sp, LogBase& log);
    bool processCertificateVerify(const uint8_t* msg, uint32_t len, LogBase& log);

    // ==== Certificate validation and pins (TlsProtocol_CertValidation.cpp) ====

    // The server's chain (m_serverCertificates) validated as validateCerts
    // does in server-certificate mode, with the strength rules on (it is
    // called when the settings require verification); after a handshake, the
    // leaf's keyUsage, when present, must also allow the key exchange used
    // (digitalSignature for (EC)DHE and TLS 1.3, keyEncipherment for RSA).
    // False, with "There are no server certificates to validate.", when the
    // server sent none. The flags are not used. The repository (may be null:
    // a fresh one is used) is searched for issuers the server did not send;
    // trust anchors come only from the current-user and local-machine ROOT
    // stores. No host name is compared. A refusal leaves the alert that
    // names its reason in certRefusalAlert().
    bool validateServerCerts(uint32_t flags, SystemCertsHolder* certs, LogBase& log);
    // The alert RFC 5246 7.2.2 and RFC 8446 6.2 name for the reason the last
    // validateServerCerts, validateCerts or validateChain refused a chain:
    // unknown_ca when no path leads to a trust anchor (no issuer whose key
    // verifies the signature among them) or an issuer may not issue,
    // certificate_expired for a date, bad_certificate for the profile and
    // strength rules, unsupported_certificate for a key usage or extended
    // key usage that does not allow the use, certificate_unknown for an
    // unsupported critical extension or no certificate at all,
    // internal_error when memory ran out; 0 after a chain was accepted.
    uint8_t certRefusalAlert() const { return m_certRefusalAlert; }
    // The checks a server certificate gets when the settings require
    // verification: the chain through validateServerCerts (issuers searched
    // in certs) and the leaf against the host name. 0 when both pass, else
    // the alert that refuses it (certRefusalAlert's for the chain,
    // bad_certificate for the host name), the reason logged.
    uint8_t serverCertRefusal(SystemCertsHolder* certs, const char* host, LogBase& log);
    // Builds and checks a path from the chain's first certificate to a trust
    // anchor (CertPathBuilder: every candidate issuer tried, the checks of
    // RFC 5280 and of the purpose, serverAuth or clientAuth), at the time
    // of setCertValidationTime. The strength rules apply when the engine's
    // settings require verification. On success the chain holds the path,
    // leaf first and anchor last, then the other certificates sent.
    bool validateCerts(TlsCertificates* chain, bool clientCertMode, SystemCertsHolder* certs,
                       LogBase& log);
    // validateCerts with the strength rules of RequireSslCertVerify on or
    // off (CertPathPolicy::strong).
    bool validateChain(TlsCertificates* chain, bool clientCertMode, bool strong,
                       SystemCertsHolder* certs, LogBase& log);
    // The time chains are validated at, seconds since 1970 (UTC); 0 (the
    // default) is the time of each validation.
    void setCertValidationTime(int64_t unixSeconds);
    // Each certificate followed by its issuer when the issuer is in the chain
    // (at most 25 moves).
    bool orderCertificateChain(TlsCertificates* chain, LogBase& log);
    void logCertificates(TlsCertificates* chain, LogBase& log);
    // The settings' TlsPinSet against the first server certificate (of the
    // Certificate received, or the chain a resumed session remembers). An
    // empty pin set passes; a mismatch sends handshake_failure and sets
    // ConnectFailReason 126, no certificate at all handshake_failure and
    // 102.
    bool checkPinSet(TlsEndpoint& ep, _clsTls& settings, SocketParams& sp, LogBase& log);
    // Under the engine lock: the number of server certificates received (0
    // without a Certificate message), and one of them (no new reference) or
    // null.
    int32_t getNumServerCerts();
    ZavoraX509* getServerCert(int32_t index, LogBase& log);

    // ==== Client authentication (TlsProtocol_ClientAuth.cpp) ====

    // The digest a CertificateVerify signs, into out (room for 64 bytes):
    // SSL 3.0 and TLS 1.0/1.1 the 36 bytes of MD5 and SHA-1 (hashId 16); TLS
    // 1.2 one hash. Sending, over the whole transcript, the hash chosen from
    // the server's CertificateRequest (SHA-1 with preferSha1); checking, over
    // the transcript before the received CertificateVerify, with the hashId
    // given.
    bool calcCertVerify(bool forSending, bool preferSha1, uint8_t* out, uint32_t& outLen,
                        HashAlgorithmId& hashId, LogBase& log);
    // The client's CertificateVerify message (header included) into the
    // cleared output: signed with the RSA private key DER or, without one,
    // through the key providers with the certificate's own key.
    bool buildCertificateVerify(const DataBuffer& keyDer, Certificate* cert, DataBuffer& out,
                                LogBase& log);
    // buildCertificateVerify, then the message appended to the transcript and
    // sent with the negotiated version.
    bool sendCertificateVerify(const DataBuffer& keyDer, Certificate* cert, TlsEndpoint& ep,
                               uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The body of a Certificate message: a 3-byte list length, then each
    // certificate of the chain with its 3-byte length (an empty list without
    // a chain).
    bool buildCertificatesMessage(CertChainRef* chain, DataBuffer& out, LogBase& log);
    // The Certificate message of m_clientCertChain, appended to the
    // transcript and sent.
    bool sendClientCertificates(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                LogBase& log);

    // ==== Server handshake (TlsProtocol_Server.cpp) ====

    // Runs the server side of a handshake (SSL 3.0 to TLS 1.2) over an
    // accepted connection; a given chain replaces m_serverCertChain (its
    // first certificate carries the RSA private key). A non-empty
    // m_acceptableCaNames makes the server require a client certificate.
    bool serverHandshake(bool renegotiating, bool clientInitiated, _clsTls& settings,
                         TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                         CertChainRef* chain, LogBase& log);
    bool serverHandshake2(bool renegotiating, bool sendHelloRequest, TlsEndpoint& ep,
                          _clsTls& settings, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Parses and queues a received ClientHello; illegal_parameter on a
    // malformed one.
    bool processClientHello(const uint8_t* msg, uint32_t len, TlsEndpoint& ep, SocketParams& sp,
                            LogBase& log);
    // Parses and queues a TLS 1.0+ ClientKeyExchange.
    bool processClientKeyExchange(const uint8_t* msg, uint32_t len, LogBase& log);
    bool svrChooseProtocolVersion(TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    // The version, random, suite and compression of the ServerHello. False
    // with the alert to send: handshake_failure when no suite or
    // compression method is shared, internal_error otherwise.
    bool buildServerHello(_clsTls& settings, uint8_t& alert, LogBase& log);
    bool chooseSuiteByCipher(uint32_t bulkCipher, uint32_t keyLen, LogBase& log);
    bool chooseSuiteIfOffered(const TlsCipherSuiteInfo& row, LogBase& log);
    bool compileServerHello(DataBuffer& out, LogBase& log);
    bool compileToServerHelloDone(DataBuffer& out, LogBase& log);
    bool addServerDheEx(DataBuffer& out, LogBase& log);
    bool addServerEcDheEx(DataBuffer& out, LogBase& log);
    bool svrProcessCertificate(TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    bool svrProcessCertificateVerify(TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    bool svrProcessClientKeyExchange(TlsEndpoint& ep, SocketParams& sp, LogBase& log);

    // ==== Key exchange (TlsProtocol_KeyExchange.cpp) ====

    // The RFC 4492 name of a NamedCurve id 1 to 25, "x25519" for 29; null
    // for any other.
    static const char* getCurveName(uint32_t id);
    // The first server certificate's public key (RSAPublicKey for RSA, the
    // SubjectPublicKeyInfo for EC); isEc tells which.
    bool getServerCertPublicKey(DataBuffer& out, bool& isEc, LogBase& log);
    // Parses and queues a ServerKeyExchange (DHE here, ECDHE through
    // processEcDheKx).
    bool processServerKeyExchange(const uint8_t* msg, uint32_t len, LogBase& log);
    bool processEcDheKx(const uint8_t* msg, uint32_t len, LogBase& log);
    // Checks the held ServerKeyExchange's signature with the server key.
    bool verifyServerKeyExchange(LogBase& log);
    // Each makes m_clientKeyExchange and leaves the premaster secret. The
    // DHE one refuses a group the checks do not pass, with the alert to send.
    bool buildClientKeyExchangeRsa(LogBase& log);
    bool buildClientKeyExchangeDh(uint8_t& alert, LogBase& log);
    bool buildClientKeyExchangeECDHE(LogBase& log);
    bool sendClientKeyExchange(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The TLS 1.3 (EC)DHE secret of the ServerHello's key share into the
    // schedule's premaster secret.
    bool computeTls13SharedSecret(const TlsServerHello& hello, LogBase& log);

    // ==== Record layer: reading (TlsProtocol_Read.cpp) ====

    // Reads one record with the given incoming parameters into the record
    // layer and removes its protection; sends the fatal alert a bad record
    // calls for. Called without the engine's lock by the reading thread.
    bool readTlsRecord(TlsSecurityParams& in, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                       LogBase& log);
    // A server's first record in the SSL 2.0 format (its 5 bytes read into
    // m_ssl2HelloBytes): the rest of the CLIENT-HELLO read and, when it
    // offers SSL 3.0 or TLS, the same ClientHello in TLS form (RFC 5246 E.2)
    // left in m_ssl2HelloTlsForm for processSsl2Hello; the SSL 2.0 bytes
    // stay in m_ssl2HelloBytes for the transcript. Anything else is refused
    // with a fatal alert (TlsProtocol_Server.cpp).
    bool readSsl2ClientHello(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // A server before its first ClientHello: the next record may be in the
    // SSL 2.0 format.
    bool ssl2HelloPossible() const;
    // The peer's ChangeCipherSpec of this TLS 1.2 (or older) handshake has
    // been taken: the state table moves to the wait for its Finished only
    // on that record (RFC 5246 7.4.9 puts nothing between the two).
    bool peerCcsTaken() const;
    // Reads one record with the current reading parameters (leaving the
    // lock for the read) and dispatches it.
    bool readIncomingMessages(bool handshakeWanted, TlsEndpoint& ep, uint32_t timeoutMs,
                              SocketParams& sp, TlsIncomingSummary& summary, LogBase& log);
    bool processTlsRecord(TlsEndpoint& ep, SocketParams& sp, TlsIncomingSummary& summary,
                          LogBase& log);
    // A handshake record's bytes handed to the record layer, then every
    // whole message it gathered taken in turn (takeHandshakeMessage); the
    // header of one still incomplete is checked at once, the state kept
    // (admitHandshakeMessage).
    bool processHandshakeRecord(TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    // A message's type against the state and epoch (admitRecord, the state
    // moved with moveState), and its length against the most its type may
    // have (illegal_parameter).
    bool admitHandshakeMessage(const TlsHandshakeMsg& m, bool moveState, TlsEndpoint& ep,
                               SocketParams& sp, LogBase& log);
    // A whole message: admitted (the state moves), added to the transcript
    // and handled by type (processHandshakeMessage).
    bool takeHandshakeMessage(const TlsHandshakeMsg& m, TlsEndpoint& ep, SocketParams& sp,
                              LogBase& log);
    // The ClientHello readSsl2ClientHello left, taken as a whole message.
    bool processSsl2Hello(TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    bool processHandshakeMessage(uint8_t type, const uint8_t* body, uint32_t len, TlsEndpoint& ep,
                                 SocketParams& sp, LogBase& log);
    // A received KeyUpdate (TLS 1.3, after the handshake): the reading keys
    // move to the peer's next secret; update_requested leaves our own
    // KeyUpdate due (m_keyUpdateReplyDue), sent once the record is
    // dispatched. Anywhere else it is an unexpected_message; a body other
    // than one byte a decode_error, a value other than 0 or 1 an
    // illegal_parameter.
    bool processKeyUpdate(const uint8_t* body, uint32_t len, TlsEndpoint& ep, SocketParams& sp,
                          LogBase& log);
    // The payload of the record read (after a TLS 1.1+ CBC explicit IV),
    // appended to out, or moved into out when out is empty.
    bool getFragmentContent(TlsEndpoint& ep, SocketParams& sp, DataBuffer& out, LogBase& log);
    // The length of the payload of the record read, and its first bytes (at
    // most cap) copied to out: for ChangeCipherSpec and alert records.
    bool readShortPayload(TlsEndpoint& ep, SocketParams& sp, uint8_t* out, uint32_t cap,
                          uint32_t& len, LogBase& log);
    // A record that moved nothing on, put to the record layer's idle-record
    // rule in the phase and version in force; one it refuses is logged and
    // answered with unexpected_message (code 102), and fails.
    bool takeIdleRecord(TlsIdleRecord kind, TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    // Reads records until at least one handshake message is queued.
    bool readHandshakeMessages(TlsIncomingSummary& summary, bool stopAtCcs, TlsEndpoint& ep,
                               uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Appends received application data to out; held data first.
    bool receiveApplicationData(TlsEndpoint& ep, DataBuffer& out, uint32_t timeoutMs,
                                bool returnAfterRenegotiation, bool& renegotiated, SocketParams& sp,
                                LogBase& log);
    // ---- What the current state accepts (TlsRecordState.h) ----
    // Checks a received record (handshakeType kTlsNoHandshakeType) or
    // handshake message that came under epoch against the table and, with
    // moveState, moves to the row's next state; anything without a row is
    // logged with the state's name and the record's, answered with
    // unexpected_message (code 102) and refused. Idle admits nothing.
    bool admitRecord(uint8_t contentType, int32_t handshakeType, uint8_t epoch, bool moveState,
                     TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    // Moves to a state the handshake reaches by its own doing (a hello
    // sent, a Finished checked).
    void setRecordState(TlsRecordState state, LogBase& log);
    // Logs the wrong message, sends unexpected_message and sets code 102.
    void failUnexpectedHandshakeMessage(int32_t receivedType, int32_t expectedType, TlsEndpoint& ep,
                                        SocketParams& sp, LogBase& log);
    void logHandshakeQueue(LogBase& log);

    // ==== Record layer: writing (TlsProtocol_Write.cpp) ====

    // Under the lock: application-data records with the negotiated version.
    bool sendApplicationData(const uint8_t* data, uint32_t len, TlsEndpoint& ep, uint32_t timeoutMs,
                             SocketParams& sp, LogBase& log);
    // Records of at most 16,384 bytes; between records, data waiting on the
    // endpoint goes to the call's data receiver when it has one. The caller
    // holds the lock once (sendApplicationData).
    bool sendAppDataRecords(const uint8_t* data, uint32_t len, TlsEndpoint& ep, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log);
    // Handshake messages as type-22 records of the given version.
    bool sendHandshakeMessages(const DataBuffer& messages, uint32_t major, int32_t minor,
                               TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Our KeyUpdate (update_not_requested) under the keys in force, then the
    // writing keys moved to our next secret (the lock is kept). Clears
    // m_keyUpdateReplyDue.
    bool sendTls13KeyUpdate(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // From beginFlight to endFlight, records are sealed in order and kept;
    // endFlight writes them all at once (true when nothing waited). An
    // alert sealed meanwhile goes out at once, after the records before it.
    // beginFlight on an open flight changes nothing.
    void beginFlight();
    bool endFlight(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // One record of type 20 holding the byte 1 (the lock is kept).
    bool sendChangeCipherSpec(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Writes one record with the given (pinned) outgoing parameters, leaving
    // the engine's lock for the write.
    bool sendTlsMessage(TlsSecurityParams& out, const uint8_t* data, uint32_t len, uint8_t type,
                        uint8_t major, uint8_t minor, TlsEndpoint& ep, uint32_t timeoutMs,
                        SocketParams& sp, LogBase& log);

    // ==== Alerts and closure (TlsProtocol_Alert.cpp) ====

    // A "TlsAlert" group with "level" and "descrip"; a close_notify only in
    // verbose logging.
    static void logAlert(int32_t level, int32_t descrip, LogBase& log);
    // Handles the alert in the record read; a shorter than 2-byte alert is
    // refused with decode_error. A fatal one closes the transport and ends
    // the connection's session (endSessionByFatalAlert).
    bool processAlert(TlsEndpoint& ep, SocketParams& sp, TlsIncomingSummary& summary, LogBase& log);
    bool sendAlert(uint8_t level, uint8_t descrip, TlsEndpoint& ep, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log);
    // Marks the connection's session ended (see TlsSessionMark).
    void endSessionByFatalAlert();
    // Sends the fatal alert and closes the transport; the result is the
    // send's. The connection's session is not to be resumed.
    bool sendFatalAlert(SocketParams& sp, uint8_t descrip, TlsEndpoint& ep, LogBase& log);
    bool sendCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // RFC 5246 7.2.1, RFC 8446 6.1: once the peer's close_notify was
    // received, ours answers it before our side closes. Sends it (as
    // sendCloseNotify) unless no close_notify came or ours, or a fatal
    // alert, already went out on this connection; true when nothing was due.
    // A failed send is logged only in verbose logging; sp's result flags
    // are left as they are.
    bool answerCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Reads records until the peer's close_notify; application data that
    // comes first is kept in m_appData.
    bool readCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);

private:
    // ==== Private state ====
    //
    // Worked on by the engine's own files only; tests reach it through the
    // friend TlsProtocolTestAccess (tests/net/tls/TlsProtocolTestAccess.h).

    // ---- Settings, the negotiated version and suite, alerts and closure,
    // application data held (read outside through the accessors) ----
    std::atomic<bool> m_peerCloseNotify{false};
    int32_t m_reqMajorVersion = 3;
    int32_t m_reqMinorVersion = 3;
    bool m_exactVersion = false;
    int32_t m_minMinorVersion = 0;
    uint32_t m_negotiatedMajor = 0;
    int32_t m_negotiatedMinor = 0;
    TlsCipherSuiteInfo m_suite = kTlsNullSuite;
    // Settings of the current handshake (one reference), or null.
    _clsTls* m_tlsSettings = nullptr;
    // A renegotiation started by the peer is running; the connection object
    // waits for its end before sending.
    TlsRenegotiationFlag m_renegotiating;
    bool m_tls13Enabled = false;
    StringBuffer m_jsonPath;
    StringBuffer m_sniHostname;
    // The host a client handshake was asked for (trimmed), against which a
    // renegotiation's certificate is checked.
    StringBuffer m_serverHostName;
    uint32_t m_minRsaKeyBits = 512;
    // See setCertValidationTime.
    int64_t m_certValidationTime = 0;
    // See certRefusalAlert().
    uint8_t m_certRefusalAlert = 0;
    bool m_isServer = false;
    int32_t m_lastAlertLevel = 0;
    int32_t m_lastAlertDescrip = 0;
    // Our close_notify or a fatal alert of ours went out: our side of the
    // connection is closed and answers no close_notify.
    bool m_closingAlertSent = false;
    bool m_sessionReused = false;
    // The mark of the session this connection belongs to (see
    // useSessionMark), or null when there is none (a server, after a reset,
    // or when memory ran out). A fatal alert sent or received marks it
    // ended.
    RefPin<TlsSessionMark> m_sessionMark;
    // The client certificate chain of the current handshake (one
    // reference), or null.
    CertChainRef* m_clientCertChain = nullptr;
    // The server's chain (one reference), or null.
    CertChainRef* m_serverCertChain = nullptr;
    // Acceptable client-certificate issuers (owned).
    _zvStringTable* m_acceptableCaNames = nullptr;
    // Application data that arrived while no receive call was running.
    DataBuffer m_appData;
    // The caller's buffer during a receive call (borrowed).
    DataBuffer* m_appDataSink = nullptr;
    // Where the record layer stands (see TlsRecordState.h).
    TlsRecordState m_recordState = TlsRecordState::Idle;

    // ---- Key-exchange keys; the transcript, secrets and keys derived from
    // them are the schedule's ----
    TlsKeySchedule m_keys{m_suite, m_negotiatedMinor};
    DataBuffer m_x25519Public;
    DataBuffer m_x25519Private;
    // The secp256r1 key of the TLS 1.3 key share (owned), or null.
    _zvEccKey* m_p256KeyShare = nullptr;
    // The server's ephemeral keys of the current handshake (owned), or null.
    ZavoraDh* m_serverDhKey = nullptr;
    _zvEccKey* m_serverEcKey = nullptr;

    // ---- The record layer: the cipher state of each direction, the
    // record being read, handshake reassembly, sealed records ----
    TlsRecordLayer m_records;

    // ---- The current handshake: messages, transcript, queue ----
    bool m_checkPremasterVersion = true;
    // The alert a failed parse of a received Certificate or
    // CertificateVerify asks for (decode_error when lengths do not add up,
    // bad_certificate when a certificate does not load); 0 for none. The
    // server sends it when its read of the client's flight fails.
    uint8_t m_parseAlert = 0;
    // An SSL 2.0-format ClientHello as received, from its 2-byte header on,
    // until its TLS form has been parsed.
    DataBuffer m_ssl2HelloBytes;
    // Its TLS form, header first, from its read until it is taken.
    DataBuffer m_ssl2HelloTlsForm;
    DataBuffer m_certRequestContext;
    bool m_peerRenegInfo = false;
    // Client key exchange used: 1 RSA, 2 DHE, 3 ECDHE.
    uint32_t m_keyExchangeKind = 1;
    // The messages of the current handshake (one reference each).
    TlsServerHello* m_serverHello = nullptr;
    TlsHandshakeMessage* m_serverHelloDone = nullptr;
    TlsCertificates* m_serverCertificates = nullptr;
    TlsCertificateRequest* m_certificateRequest = nullptr;
    TlsServerKeyExchange* m_serverKeyExchange = nullptr;
    TlsCertificates* m_clientCertificates = nullptr;
    TlsClientHello* m_clientHello = nullptr;
    TlsClientKeyExchange* m_clientKeyExchange = nullptr;
    TlsFinished* m_clientFinished = nullptr;
    TlsFinished* m_serverFinished = nullptr;
    // The peer asked for a key update that we have not yet answered.
    bool m_keyUpdateReplyDue = false;
    // Received messages, oldest first.
    ExtPtrArrayRc m_handshakeQueue;
    // The cookie extension's data of a HelloRetryRequest, echoed in the
    // second ClientHello.
    DataBuffer m_retryCookie;
    // The cipher suite a HelloRetryRequest chose (high byte first), which
    // the ServerHello after it must choose again.
    uint8_t m_retrySuite[2] = {0, 0};

    // The 32-byte client random of m_clientHello, or null.
    const uint8_t* clientRandom() const;
    // A handshake has completed and none has started since: the state is an
    // established one. Closed does not count: nothing is read after a
    // close_notify that follows a completed handshake, while a server that
    // reads on after one received before its first ClientHello still takes
    // that hello in the SSL 2.0 format (and refuses it by the state). A
    // renegotiating ClientHello leaves the established state as it is
    // admitted: receiveApplicationData asks before reading it.
    bool handshakeComplete() const { return tlsRecordStateIsEstablished(m_recordState); }
    // TLS 1.3 is the version in force (from the ServerHello on).
    bool negotiatedTls13() const {
        return m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13;
    }

    // Queues a message (the queue takes the reference); false when it
    // cannot.
    bool queueMessage(TlsHandshakeMessage* msg);
    // Removes and returns the oldest message when its type matches.
    TlsHandshakeMessage* dequeueOfType(int32_t type, const char* verboseText, LogBase& log);
    // readIncomingMessages for a caller that holds the lock.
    bool readIncomingLocked(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                            TlsIncomingSummary& summary, LogBase& log);
    // Refuses what the record read brought (handshake bytes that would cross
    // a change of keys, one record too many that carries nothing): logs text
    // with the state, drops the held handshake bytes and queued messages,
    // sends unexpected_message and sets code 102. False.
    bool refuseUnexpected(const char* text, TlsEndpoint& ep, SocketParams& sp, LogBase& log);
    // sendTlsMessage, with the choice of keeping the engine's lock.
    bool writeRecord(TlsSecurityParams& out, const uint8_t* data, uint32_t len, uint8_t type,
                     uint8_t major, uint8_t minor, bool leaveLock, TlsEndpoint& ep,
                     uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Records of one type for a buffer, each at most 16,384 bytes, with the
    // current outgoing parameters.
    bool sendRecords(const uint8_t* data, uint32_t len, uint8_t type, uint8_t major, uint8_t minor,
                     TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The record version of alerts, ChangeCipherSpec and application data:
    // the negotiated one, or 3.1 before anything was negotiated.
    uint8_t outgoingMajor() const;
    uint8_t outgoingMinor() const;

    // ---- Client handshake states (TlsProtocol_Client.cpp) ----
    ClientState clientSendHello(TlsHandshakeRun& run);
    ClientState clientReadServerHello(TlsHandshakeRun& run);
    ClientState clientHelloRetry(TlsHandshakeRun& run);
    ClientState clientCheckServerHello(TlsHandshakeRun& run);
    ClientState clientResume(TlsHandshakeRun& run);
    ClientState clientTls13Keys(TlsHandshakeRun& run);
    ClientState clientTls13ServerCert(TlsHandshakeRun& run);
    ClientState clientTls13CertVerify(TlsHandshakeRun& run);
    ClientState clientTls13Finished(TlsHandshakeRun& run);
    ClientState clientServerFlight(TlsHandshakeRun& run);
    ClientState clientClientFlight(TlsHandshakeRun& run);
    ClientState clientServerFinished(TlsHandshakeRun& run);
    // Reads until a handshake message is queued; failCode if unset on failure.
    bool clientReadMore(TlsHandshakeRun& run, bool ccsAllowed, uint32_t failCode);
    // Takes the next ServerHello from the queue (a HelloRequest before it is
    // dropped); its versions were checked as it was parsed.
    bool clientTakeServerHello(TlsHandshakeRun& run, const char* missingText);
    // The version a received ServerHello chooses, against the versions
    // offered: false, with the alert sent and code 105 or 107, for one this
    // client refuses.
    bool serverHelloVersionAcceptable(const TlsServerHello& hello, TlsEndpoint& ep,
                                      SocketParams& sp, LogBase& log);
    // The ServerHello after a HelloRetryRequest against the request: TLS
    // 1.3 and the request's cipher suite, else false with illegal_parameter
    // sent.
    bool serverHelloKeepsTheRetry(const TlsServerHello& hello, TlsEndpoint& ep, SocketParams& sp,
                                  LogBase& log);
    // A TLS 1.2 (or older) ServerHello that resumes the offered session
    // against what the session was made with: its version (protocol_version,
    // code 107), cipher suite (illegal_parameter) and extended_master_secret
    // state (illegal_parameter when dropped, handshake_failure when added);
    // false with the alert sent. Any other hello passes.
    bool serverHelloKeepsTheSession(const TlsServerHello& hello, TlsEndpoint& ep, SocketParams& sp,
                                    LogBase& log);
    bool clientRenegInfoAcceptable(TlsHandshakeRun& run);
    // The session this connection belongs to, whose mark a fatal alert
    // ends: the offered session's mark (shared) from the ClientHello that
    // offers it on, a fresh one from the start of a first handshake and
    // from a ServerHello that does not resume the offered session on. A
    // renegotiation keeps the connection's mark.
    void useSessionMark(TlsSessionMark* shared);
    // The remembered leaf of a resumed session against the minimum RSA key
    // size in force for this connection, as the full handshake's key
    // exchange checks the leaf it receives: an RSA key below it is refused
    // as there ("RSA key size is too small.", internal_error, code 100).
    // False with the alert sent.
    bool clientSessionKeyAcceptable(TlsHandshakeRun& run);
    // The server certificate of a renegotiation, once its flight is in:
    // with verification on, its chain (the alert certRefusalAlert names)
    // and the host name (bad_certificate); always, it must be the one the
    // connection was established with (illegal_parameter). False with the
    // alert sent and code 106.
    bool clientRenegotiationCertAcceptable(TlsHandshakeRun& run);
    bool clientSendCcsAndFinished(TlsHandshakeRun& run);
    bool clientCheckServerFinished(TlsHandshakeRun& run);
    // ---- Server handshake states (TlsProtocol_Server.cpp) ----
    ServerState serverSendHelloRequest(TlsHandshakeRun& run);
    ServerState serverReadClientHello(TlsHandshakeRun& run);
    ServerState serverBuildServerHello(TlsHandshakeRun& run);
    ServerState serverSendFlight(TlsHandshakeRun& run);
    ServerState serverClientCertificate(TlsHandshakeRun& run);
    ServerState serverClientKeyExchange(TlsHandshakeRun& run);
    ServerState serverCertificateVerify(TlsHandshakeRun& run);
    ServerState serverChangeCipherSpec(TlsHandshakeRun& run);
    ServerState serverClientFinished(TlsHandshakeRun& run);
    ServerState serverSendFinished(TlsHandshakeRun& run);
    // ---- Server handshake helpers (TlsProtocol_Server.cpp) ----
    // A CertificateRequest is sent, and a client certificate required,
    // exactly when there are acceptable CA names.
    bool clientCertRequired() const;
    // Ends a server state the handshake cannot go on from: logs text as an
    // error (null when the caller has said why), sends the fatal alert and
    // records failCode as the connect fail reason. Failed.
    ServerState serverRefuse(TlsHandshakeRun& run, uint8_t alert, uint32_t failCode,
                             const char* text = nullptr);
    bool svrReadClientHello(bool renegotiating, TlsEndpoint& ep, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log);
    bool svrReadMore(TlsIncomingSummary& summary, bool stopAtCcs, TlsEndpoint& ep,
                     uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    bool svrSignKeyExchange(DataBuffer& out, LogBase& log);
    // The ServerKeyExchange of DHE or ECDHE: its signed parameters, the
    // scheme and signature (svrSignKeyExchange), framed and appended to out.
    bool appendSignedKeyExchange(const DataBuffer& params, DataBuffer& out, LogBase& log);
    // A client's DH public value (big-endian, len bytes) within 1 < Yc <
    // p - 1 of our group, in no more bytes than p.
    bool dhPublicValueAcceptable(const uint8_t* yc, uint32_t len, LogBase& log) const;
    void releaseServerKeys();
    // ---- Key exchange helpers (TlsProtocol_KeyExchange.cpp) ----
    bool checkServerRsaKey(rsa_key& key, const DataBuffer& der, LogBase& log);
    bool newClientKeyExchange(LogBase& log);

    // Application data received while sending.
    DataBuffer m_sendScratch;
};

// What the states of one handshake, client or server, share.
struct TlsHandshakeRun {
    bool renegotiating;
    TlsEndpoint& ep;
    _clsTls& settings;
    uint32_t timeoutMs;
    SocketParams& sp;
    LogBase& log;
    TlsIncomingSummary summary;
    // Server: the client sent a Certificate message with at least one
    // certificate.
    bool gotClientCert = false;
    // Server, renegotiating: the session so far used the extended master
    // secret.
    bool lastUsedEms = false;
    // Client, renegotiating: the DER of the server certificate the
    // connection was established with (empty when there was none).
    DataBuffer establishedLeaf{};
};

// A flight of records gathered for one socket write (beginFlight) for as
// long as the object lives; end() writes it, and so does the destructor on
// any other way out.
class TlsFlight {
public:
    TlsFlight(TlsProtocol& tls, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log)
        : m_tls(tls), m_ep(ep), m_timeoutMs(timeoutMs), m_sp(sp), m_log(log) {
        m_tls.beginFlight();
    }
    ~TlsFlight() { (void)end(); }
    TlsFlight(const TlsFlight&) = delete;
    TlsFlight& operator=(const TlsFlight&) = delete;
    bool end() { return m_tls.endFlight(m_ep, m_timeoutMs, m_sp, m_log); }

private:
    TlsProtocol& m_tls;
    TlsEndpoint& m_ep;
    uint32_t m_timeoutMs;
    SocketParams& m_sp;
    LogBase& m_log;
};

}  // namespace zavora
