/*
 * Lends tests the engine's private members as references they can read and assign, so a test can
 * start in the middle of a handshake without running one. Nearly all accessors are static
 * templates returning auto&, so the constness of the argument carries over. Those for secrets and
 * transcript go through the keys() overloads and take an engine or a key schedule; the others
 * reach into the engine or its m_records. No state is kept here, and an assignment runs none of
 * the engine's logic, so a test has to set fields that belong together itself.
 */
#pragma once
// The TLS engine's private state for tests: the secrets, the cipher state
// of both directions, the current handshake's messages, transcript and
// queue, and the settings and negotiated facts, each as a reference into the
// engine, its record layer or its key schedule (const for a const engine).

#include "net/tls/TlsProtocol.h"

namespace zavora {

class TlsProtocolTestAccess {
public:
    // The engine's transcript and key schedule; the fields of the schedule
    // below are reached from the engine or from a schedule of its own.
    static TlsKeySchedule& keys(TlsProtocol& t) { return t.m_keys; }
    // Needed by callers that hold a const engine, such as sentSecondClientHello below, which takes
    // its argument as const Tls& and then calls keys(t).
    static const TlsKeySchedule& keys(const TlsProtocol& t) { return t.m_keys; }
    // Returns its argument unchanged, so that an expression such as keys(t).m_masterSecret
    // compiles for a schedule standing alone just as for an engine.
    static TlsKeySchedule& keys(TlsKeySchedule& k) { return k; }
    template <class Tls>
    static auto& certRequestContext(Tls& t) {
        // With auto& the return type is deduced from the member: a test gets the member itself and
        // not a copy, and const is added when Tls is deduced as a const type.
        return t.m_certRequestContext;
    }
    template <class Tls>
    static auto& certificateRequest(Tls& t) {
        return t.m_certificateRequest;
    }
    template <class Tls>
    static auto& checkPremasterVersion(Tls& t) {
        return t.m_checkPremasterVersion;
    }
    template <class Tls>
    static auto& clientCertificates(Tls& t) {
        return t.m_clientCertificates;
    }
    template <class Tls>
    static auto& clientFinished(Tls& t) {
        return t.m_clientFinished;
    }
    template <class Tls>
    static auto& clientFinishedKey(Tls& t) {
        // Overload resolution on keys(t) decides where the schedule comes from; accessors that
        // name t.m_... directly, such as clientHello, work for an engine alone.
        return keys(t).m_clientFinishedKey;
    }
    template <class Tls>
    static auto& clientHello(Tls& t) {
        return t.m_clientHello;
    }
    template <class Tls>
    static auto& clientKeyExchange(Tls& t) {
        return t.m_clientKeyExchange;
    }
    template <class Tls>
    static auto& clientTrafficSecret(Tls& t) {
        return keys(t).m_clientTrafficSecret;
    }
    template <class Tls>
    static auto& clientVerifyData(Tls& t) {
        return keys(t).m_clientVerifyData;
    }
    template <class Tls>
    static auto& clientWriteIv(Tls& t) {
        return keys(t).m_clientWriteIv;
    }
    template <class Tls>
    static auto& clientWriteKey(Tls& t) {
        return keys(t).m_clientWriteKey;
    }
    template <class Tls>
    static auto& currentRead(Tls& t) {
        // The reference is to the member that points at the read parameters, not to the
        // parameters. The engine may replace them, as it does after a fatal alert, so call this
        // again instead of keeping an old pointer.
        return t.m_records.m_currentRead;
    }
    template <class Tls>
    static auto& ccsValue(Tls& t) {
        // Holds 1 once a one-byte ChangeCipherSpec was accepted, and stays 0 when the record was
        // refused.
        return t.m_records.m_ccsValue;
    }
    template <class Tls>
    static auto& currentWrite(Tls& t) {
        return t.m_records.m_currentWrite;
    }
    template <class Tls>
    static auto& earlySecret(Tls& t) {
        return keys(t).m_earlySecret;
    }
    template <class Tls>
    static auto& handshakeMessages(Tls& t) {
        return keys(t).m_handshakeMessages;
    }
    template <class Tls>
    static auto& handshakeQueue(Tls& t) {
        // Holds whole messages only; the bytes of an unfinished one are found through
        // partialHandshake.
        return t.m_handshakeQueue;
    }
    template <class Tls>
    static auto& keyExchangeKind(Tls& t) {
        return t.m_keyExchangeKind;
    }
    template <class Tls>
    static auto& keyUpdateReplyDue(Tls& t) {
        return t.m_keyUpdateReplyDue;
    }
    template <class Tls>
    static auto& lenBeforeCertVerify(Tls& t) {
        return keys(t).m_lenBeforeCertVerify;
    }
    template <class Tls>
    static auto& lenBeforeFinished(Tls& t) {
        // The transcript's length when the Finished was added: after a 4-byte ServerHelloDone it
        // is 4, and with nothing before the Finished it is 0.
        return keys(t).m_lenBeforeFinished;
    }
    template <class Tls>
    static auto& masterSecret(Tls& t) {
        return keys(t).m_masterSecret;
    }
    template <class Tls>
    static auto& p256KeyShare(Tls& t) {
        return t.m_p256KeyShare;
    }
    template <class Tls>
    static auto& partialHandshake(Tls& t) {
        // Bytes of a handshake message whose end has not arrived. A 16-byte message cut after 2
        // bytes leaves 2 here, and 0 once the last byte is in.
        return t.m_records.m_handshakeBytes;
    }
    template <class Tls>
    static auto& peerRenegInfo(Tls& t) {
        return t.m_peerRenegInfo;
    }
    template <class Tls>
    static auto& pendingRead(Tls& t) {
        return t.m_records.m_pendingRead;
    }
    template <class Tls>
    static auto& pendingWrite(Tls& t) {
        return t.m_records.m_pendingWrite;
    }
    template <class Tls>
    static auto& premasterSecret(Tls& t) {
        return keys(t).m_premasterSecret;
    }
    // After a HelloRetryRequest the transcript starts with message_hash
    // (RFC 8446 4.4.1) in place of the first ClientHello, and a second
    // ClientHello follows it.
    template <class Tls>
    static bool sentSecondClientHello(const Tls& t) {
        // The size is tested first so that firstByte is not asked of an empty transcript. An
        // ordinary transcript begins with 0x01, the type of ClientHello, and gives false; 0xfe is
        // 254, the type of message_hash.
        return keys(t).m_handshakeMessages.getSize() != 0 &&
               keys(t).m_handshakeMessages.firstByte() == 0xfe;
    }
    template <class Tls>
    static auto& record(Tls& t) {
        // Tests read it after a record came in, or fill it by hand and call the processing methods
        // directly, with no bytes on a socket.
        return t.m_records.m_record;
    }
    template <class Tls>
    static auto& records(Tls& t) {
        return t.m_records;
    }
    template <class Tls>
    static auto& serverCertificates(Tls& t) {
        return t.m_serverCertificates;
    }
    template <class Tls>
    static auto& serverFinished(Tls& t) {
        return t.m_serverFinished;
    }
    template <class Tls>
    static auto& serverFinishedKey(Tls& t) {
        return keys(t).m_serverFinishedKey;
    }
    template <class Tls>
    static auto& serverHello(Tls& t) {
        return t.m_serverHello;
    }
    template <class Tls>
    static auto& serverHelloDone(Tls& t) {
        return t.m_serverHelloDone;
    }
    template <class Tls>
    static auto& serverKeyExchange(Tls& t) {
        return t.m_serverKeyExchange;
    }
    template <class Tls>
    static auto& serverTrafficSecret(Tls& t) {
        return keys(t).m_serverTrafficSecret;
    }
    template <class Tls>
    static auto& serverVerifyData(Tls& t) {
        return keys(t).m_serverVerifyData;
    }
    template <class Tls>
    static auto& serverWriteIv(Tls& t) {
        return keys(t).m_serverWriteIv;
    }
    template <class Tls>
    static auto& serverWriteKey(Tls& t) {
        return keys(t).m_serverWriteKey;
    }
    template <class Tls>
    static auto& x25519Private(Tls& t) {
        return t.m_x25519Private;
    }
    template <class Tls>
    static auto& x25519Public(Tls& t) {
        return t.m_x25519Public;
    }
    template <class Tls>
    static bool peerCcsTaken(const Tls& t) {
        // Asks the engine's own method and returns a value, so unlike its neighbours it can't be
        // used to set anything.
        return t.peerCcsTaken();
    }
    template <class Tls>
    static auto& recordState(Tls& t) {
        // Assigning it puts the engine at a chosen point of the handshake; the epoch of the read
        // parameters is separate and has to be set to match.
        return t.m_recordState;
    }
    template <class Tls>
    static auto& retryCookie(Tls& t) {
        return t.m_retryCookie;
    }
    // The settings, the negotiated version and suite, the alert and closure
    // state and the application data held, which the engine's accessors only
    // read: tests set them to stand for a handshake that did not run.
    template <class Tls>
    static auto& appData(Tls& t) {
        return t.m_appData;
    }
    template <class Tls>
    static auto& clientCertChain(Tls& t) {
        return t.m_clientCertChain;
    }
    template <class Tls>
    static auto& exactVersion(Tls& t) {
        return t.m_exactVersion;
    }
    template <class Tls>
    static auto& isServer(Tls& t) {
        return t.m_isServer;
    }
    template <class Tls>
    static auto& lastAlertLevel(Tls& t) {
        return t.m_lastAlertLevel;
    }
    template <class Tls>
    static auto& minMinorVersion(Tls& t) {
        return t.m_minMinorVersion;
    }
    template <class Tls>
    static auto& minRsaKeyBits(Tls& t) {
        return t.m_minRsaKeyBits;
    }
    template <class Tls>
    static auto& negotiatedMajor(Tls& t) {
        return t.m_negotiatedMajor;
    }
    template <class Tls>
    static auto& negotiatedMinor(Tls& t) {
        // Goes with negotiatedMajor: 3 and 0 is SSL 3.0, 3 and 3 is TLS 1.2, 3 and 4 is TLS 1.3.
        // Set both, since the version of a record or alert the engine sends can depend on them.
        return t.m_negotiatedMinor;
    }
    template <class Tls>
    static auto& peerCloseNotify(Tls& t) {
        return t.m_peerCloseNotify;
    }
    template <class Tls>
    static auto& reqMajorVersion(Tls& t) {
        return t.m_reqMajorVersion;
    }
    template <class Tls>
    static auto& reqMinorVersion(Tls& t) {
        return t.m_reqMinorVersion;
    }
    template <class Tls>
    static auto& sessionReused(Tls& t) {
        return t.m_sessionReused;
    }
    template <class Tls>
    static auto& sniHostname(Tls& t) {
        return t.m_sniHostname;
    }
    template <class Tls>
    static auto& suite(Tls& t) {
        return t.m_suite;
    }
    template <class Tls>
    static auto& tls13Enabled(Tls& t) {
        return t.m_tls13Enabled;
    }
};

}  // namespace zavora
