#pragma once
// What the record layer accepts from the peer in each state of a handshake
// and of an established connection: one table of (state, record type,
// handshake message type) rows, each naming the state that follows. Client
// and server both read their records through it; anything without a row
// ends the connection with unexpected_message.

#include <cstdint>

namespace zavora {

enum class TlsRecordState : uint8_t {
    // No handshake has started on the engine: nothing is read here (the
    // channel never reads before its handshake starts), so every record is
    // refused with unexpected_message, alerts too.
    Idle,

    // ---- Client, SSL 3.0 to TLS 1.2 ----
    ClientAwaitServerHello,
    ClientAwaitCertificate,
    ClientAwaitServerKeyExchange,  // CertificateStatus, ServerKeyExchange,
                                   // CertificateRequest or ServerHelloDone
    ClientAwaitCertificateRequest, // CertificateRequest or ServerHelloDone
    ClientAwaitServerHelloDone,
    ClientSendingFlight,     // our flight goes out: nothing is read
    ClientAwaitResumeCcs,    // the server resumes (or, sending its
                             // Certificate, goes on with a full handshake)
    ClientAwaitCcs,
    ClientAwaitFinished,
    ClientEstablished,

    // ---- Client, TLS 1.3 ----
    ClientAwaitRetryHello,   // the ServerHello after a HelloRetryRequest
    Client13AwaitEncryptedExtensions,
    Client13AwaitCertificateRequest,  // CertificateRequest or Certificate
    Client13AwaitCertificate,
    Client13AwaitCertificateVerify,
    Client13AwaitFinished,
    Client13Established,

    // ---- Server, SSL 3.0 to TLS 1.2 ----
    ServerAwaitClientHello,
    ServerSendingFlight,           // our flight goes out: nothing is read
    ServerAwaitCertificate,        // after a CertificateRequest
    ServerAwaitKeyExchange,
    ServerAwaitCertificateVerify,  // CertificateVerify or ChangeCipherSpec
    ServerAwaitCcs,
    ServerAwaitFinished,
    ServerEstablished,

    // ---- Both ----
    // The peer's Finished arrived and is being checked: nothing more is
    // read until it is (and, where due, ours has been sent).
    PeerFinishedReceived,
    // The peer's close_notify arrived: nothing more is accepted.
    Closed,

    // Set only by tests, through the test-access class, that drive the
    // record layer's framing, reassembly and protection apart from any
    // handshake: every record is taken and the state stays. No code of the
    // engine enters it.
    RecordLayerTest,
};

// handshakeType of the rows of ChangeCipherSpec, alert and application-data
// records.
constexpr int16_t kTlsNoHandshakeType = -1;

struct TlsRecordRule {
    TlsRecordState state;
    uint8_t contentType;    // 20 ChangeCipherSpec, 21 alert, 22 handshake, 23 data
    int16_t handshakeType;  // for content type 22; otherwise kTlsNoHandshakeType
    TlsRecordState next;
};

// The protection a record was received under (TlsSecurityParams::m_epoch):
// none; keys not yet confirmed by a Finished (TLS 1.3 handshake keys, TLS 1.2
// keys between the ChangeCipherSpec and the Finished); keys of a completed
// handshake (TLS 1.3 application keys, TLS 1.2 keys once the Finished has
// been checked).
constexpr uint8_t kTlsEpochPlain = 1;
constexpr uint8_t kTlsEpochHandshake = 2;
constexpr uint8_t kTlsEpochApplication = 4;

// The epochs in which a state takes records of the content type (RFC 8446
// 5.1: each TLS 1.3 message under the keys of its place; TLS 1.2 messages
// before the ChangeCipherSpec in the clear, or under the keys of the last
// handshake in a renegotiation). Alerts come in any epoch.
uint8_t tlsRecordEpochs(TlsRecordState state, uint8_t contentType);
// True for the states of a TLS 1.2 handshake before the peer's
// ChangeCipherSpec: in a renegotiation they take application data under the
// keys of the completed handshake (RFC 5246 6.2.1 lets it interleave).
bool tlsRecordStateTakesOldKeyData(TlsRecordState state);
// The row that admits a record (handshakeType kTlsNoHandshakeType) or
// handshake message received under `epoch` in a state, or null: the table's
// row when the epoch is one the state takes for it, or, for application data
// under completed-handshake keys in a renegotiation, a row that keeps the
// state. Idle admits nothing.
const TlsRecordRule* tlsAdmitRecord(TlsRecordState state, uint8_t contentType,
                                    int32_t handshakeType, uint8_t epoch);

// The row of a record (handshakeType kTlsNoHandshakeType) or handshake
// message received in a state, whatever its protection; null when the state
// does not allow it. Idle has no rows.
const TlsRecordRule* tlsFindRecordRule(TlsRecordState state, uint8_t contentType,
                                       int32_t handshakeType);
// True when the state has a row of the content type (for a handshake
// record: of some message type).
bool tlsRecordStateAccepts(TlsRecordState state, uint8_t contentType);
// The whole table, for tests and the log.
const TlsRecordRule* tlsRecordRules(uint32_t& count);
// "ClientAwaitServerHello" ...
const char* tlsRecordStateName(TlsRecordState state);
// True for the states in which application data reaches the caller.
bool tlsRecordStateIsEstablished(TlsRecordState state);

}  // namespace zavora
