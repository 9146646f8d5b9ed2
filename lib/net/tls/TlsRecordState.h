#pragma once
// What the record layer accepts from the peer in each state of a handshake
// and of an established connection: one table of (state, record type,
// handshake message type) rows, each naming the state that follows. Client
// and server both read their records through it; anything without a row
// ends the connection with unexpected_message.

#include <cstdint>

namespace zavora {

enum class TlsRecordState : uint8_t {
    // No handshake has run on the engine yet: records are not checked (the
    // channel never reads before its handshake starts).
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

// The row of a record (handshakeType kTlsNoHandshakeType) or handshake
// message received in a state; null when the state does not allow it. Idle
// has no rows: callers do not consult the table there.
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
