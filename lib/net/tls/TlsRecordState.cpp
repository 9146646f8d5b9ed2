// The record/state table of the TLS engine (see TlsRecordState.h and
// docs/tls-client-handshake.md).

#include "net/tls/TlsRecordState.h"

#include <cstddef>

namespace zavora {

namespace {

using S = TlsRecordState;

// The four content types hold the byte that stands on the wire, so a received type compares with a
// table row directly, without translation.
constexpr uint8_t kCcs = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHs = 22;
constexpr uint8_t kData = 23;
// At -1 this lies outside the 0 to 255 range of a handshake type byte, so a row without a message
// type can never be matched by a real message. It is also why the type constants below are int16_t
// and not uint8_t.
constexpr int16_t kNone = kTlsNoHandshakeType;

// Handshake message types (RFC 5246 7.4, RFC 8446 4).
constexpr int16_t kHelloRequest = 0;
constexpr int16_t kClientHello = 1;
constexpr int16_t kServerHello = 2;
// Its only row is in Client13Established. In the older client states a message of this type has no
// row and is refused, for example in ClientAwaitCcs, where only a ChangeCipherSpec or an alert may
// come.
constexpr int16_t kNewSessionTicket = 4;
constexpr int16_t kEncryptedExtensions = 8;
constexpr int16_t kCertificate = 11;
constexpr int16_t kServerKeyExchange = 12;
constexpr int16_t kCertificateRequest = 13;
constexpr int16_t kServerHelloDone = 14;
constexpr int16_t kCertificateVerify = 15;
constexpr int16_t kClientKeyExchange = 16;
constexpr int16_t kFinished = 20;
// Taken in place of a Certificate: in ServerAwaitCertificate both types lead to
// ServerAwaitKeyExchange, so the next state alone does not tell which of them came.
constexpr int16_t kCertificateUrl = 21;
constexpr int16_t kCertificateStatus = 22;
constexpr int16_t kKeyUpdate = 24;

// A ServerHello's row names the state of a full TLS 1.2 handshake; the
// ServerHello's parser moves on to the TLS 1.3, retry or resumption state
// when the hello says so. An alert is accepted in every state but Closed
// (a close_notify leads there). In TLS 1.3 a ChangeCipherSpec between the
// hellos and the peer's Finished is dropped (RFC 8446 5).
constexpr TlsRecordRule kRules[] = {
    // ---- Client, SSL 3.0 to TLS 1.2 ----
    {S::ClientAwaitServerHello, kHs, kServerHello, S::ClientAwaitCertificate},
    {S::ClientAwaitServerHello, kHs, kHelloRequest, S::ClientAwaitServerHello},
    {S::ClientAwaitServerHello, kAlert, kNone, S::ClientAwaitServerHello},
    {S::ClientAwaitCertificate, kHs, kCertificate, S::ClientAwaitServerKeyExchange},
    {S::ClientAwaitCertificate, kAlert, kNone, S::ClientAwaitCertificate},
    {S::ClientAwaitServerKeyExchange, kHs, kCertificateStatus, S::ClientAwaitServerKeyExchange},
    {S::ClientAwaitServerKeyExchange, kHs, kServerKeyExchange, S::ClientAwaitCertificateRequest},
    {S::ClientAwaitServerKeyExchange, kHs, kCertificateRequest, S::ClientAwaitServerHelloDone},
    {S::ClientAwaitServerKeyExchange, kHs, kServerHelloDone, S::ClientSendingFlight},
    {S::ClientAwaitServerKeyExchange, kAlert, kNone, S::ClientAwaitServerKeyExchange},
    {S::ClientAwaitCertificateRequest, kHs, kCertificateRequest, S::ClientAwaitServerHelloDone},
    {S::ClientAwaitCertificateRequest, kHs, kServerHelloDone, S::ClientSendingFlight},
    {S::ClientAwaitCertificateRequest, kAlert, kNone, S::ClientAwaitCertificateRequest},
    {S::ClientAwaitServerHelloDone, kHs, kServerHelloDone, S::ClientSendingFlight},
    {S::ClientAwaitServerHelloDone, kAlert, kNone, S::ClientAwaitServerHelloDone},
    {S::ClientSendingFlight, kAlert, kNone, S::ClientSendingFlight},
    {S::ClientAwaitResumeCcs, kCcs, kNone, S::ClientAwaitFinished},
    {S::ClientAwaitResumeCcs, kHs, kCertificate, S::ClientAwaitServerKeyExchange},
    {S::ClientAwaitResumeCcs, kAlert, kNone, S::ClientAwaitResumeCcs},
    {S::ClientAwaitCcs, kCcs, kNone, S::ClientAwaitFinished},
    {S::ClientAwaitCcs, kAlert, kNone, S::ClientAwaitCcs},
    {S::ClientAwaitFinished, kHs, kFinished, S::PeerFinishedReceived},
    {S::ClientAwaitFinished, kAlert, kNone, S::ClientAwaitFinished},
    {S::ClientEstablished, kData, kNone, S::ClientEstablished},
    {S::ClientEstablished, kHs, kHelloRequest, S::ClientEstablished},
    {S::ClientEstablished, kAlert, kNone, S::ClientEstablished},

    // ---- Client, TLS 1.3 ----
    {S::ClientAwaitRetryHello, kHs, kServerHello, S::ClientAwaitCertificate},
    {S::ClientAwaitRetryHello, kCcs, kNone, S::ClientAwaitRetryHello},
    {S::ClientAwaitRetryHello, kAlert, kNone, S::ClientAwaitRetryHello},
    {S::Client13AwaitEncryptedExtensions, kHs, kEncryptedExtensions,
     S::Client13AwaitCertificateRequest},
    {S::Client13AwaitEncryptedExtensions, kCcs, kNone, S::Client13AwaitEncryptedExtensions},
    {S::Client13AwaitEncryptedExtensions, kAlert, kNone, S::Client13AwaitEncryptedExtensions},
    {S::Client13AwaitCertificateRequest, kHs, kCertificateRequest, S::Client13AwaitCertificate},
    {S::Client13AwaitCertificateRequest, kHs, kCertificate, S::Client13AwaitCertificateVerify},
    {S::Client13AwaitCertificateRequest, kCcs, kNone, S::Client13AwaitCertificateRequest},
    {S::Client13AwaitCertificateRequest, kAlert, kNone, S::Client13AwaitCertificateRequest},
    {S::Client13AwaitCertificate, kHs, kCertificate, S::Client13AwaitCertificateVerify},
    {S::Client13AwaitCertificate, kCcs, kNone, S::Client13AwaitCertificate},
    {S::Client13AwaitCertificate, kAlert, kNone, S::Client13AwaitCertificate},
    {S::Client13AwaitCertificateVerify, kHs, kCertificateVerify, S::Client13AwaitFinished},
    {S::Client13AwaitCertificateVerify, kCcs, kNone, S::Client13AwaitCertificateVerify},
    {S::Client13AwaitCertificateVerify, kAlert, kNone, S::Client13AwaitCertificateVerify},
    {S::Client13AwaitFinished, kHs, kFinished, S::PeerFinishedReceived},
    {S::Client13AwaitFinished, kCcs, kNone, S::Client13AwaitFinished},
    {S::Client13AwaitFinished, kAlert, kNone, S::Client13AwaitFinished},
    {S::Client13Established, kData, kNone, S::Client13Established},
    {S::Client13Established, kHs, kNewSessionTicket, S::Client13Established},
    {S::Client13Established, kHs, kKeyUpdate, S::Client13Established},
    {S::Client13Established, kAlert, kNone, S::Client13Established},

    // ---- Server, SSL 3.0 to TLS 1.2 ----
    {S::ServerAwaitClientHello, kHs, kClientHello, S::ServerSendingFlight},
    {S::ServerAwaitClientHello, kAlert, kNone, S::ServerAwaitClientHello},
    {S::ServerSendingFlight, kAlert, kNone, S::ServerSendingFlight},
    // An SSL 3.0 client without a certificate sends a no_certificate alert
    // and goes on with its ClientKeyExchange.
    {S::ServerAwaitCertificate, kHs, kCertificate, S::ServerAwaitKeyExchange},
    {S::ServerAwaitCertificate, kHs, kCertificateUrl, S::ServerAwaitKeyExchange},
    {S::ServerAwaitCertificate, kHs, kClientKeyExchange, S::ServerAwaitCertificateVerify},
    {S::ServerAwaitCertificate, kAlert, kNone, S::ServerAwaitCertificate},
    {S::ServerAwaitKeyExchange, kHs, kClientKeyExchange, S::ServerAwaitCertificateVerify},
    {S::ServerAwaitKeyExchange, kAlert, kNone, S::ServerAwaitKeyExchange},
    {S::ServerAwaitCertificateVerify, kHs, kCertificateVerify, S::ServerAwaitCcs},
    {S::ServerAwaitCertificateVerify, kCcs, kNone, S::ServerAwaitFinished},
    {S::ServerAwaitCertificateVerify, kAlert, kNone, S::ServerAwaitCertificateVerify},
    {S::ServerAwaitCcs, kCcs, kNone, S::ServerAwaitFinished},
    {S::ServerAwaitCcs, kAlert, kNone, S::ServerAwaitCcs},
    {S::ServerAwaitFinished, kHs, kFinished, S::PeerFinishedReceived},
    {S::ServerAwaitFinished, kAlert, kNone, S::ServerAwaitFinished},
    {S::ServerEstablished, kData, kNone, S::ServerEstablished},
    {S::ServerEstablished, kHs, kClientHello, S::ServerSendingFlight},
    {S::ServerEstablished, kAlert, kNone, S::ServerEstablished},

    // ---- Both ----
    {S::PeerFinishedReceived, kAlert, kNone, S::PeerFinishedReceived},
};

// Application data under the keys of a completed handshake, in the states
// of a TLS 1.2 handshake before the peer's ChangeCipherSpec: a
// renegotiation's (RFC 5246 6.2.1). The state stays.
constexpr TlsRecordRule kOldKeyData[] = {
    {S::ClientAwaitServerHello, kData, kNone, S::ClientAwaitServerHello},
    {S::ClientAwaitCertificate, kData, kNone, S::ClientAwaitCertificate},
    {S::ClientAwaitServerKeyExchange, kData, kNone, S::ClientAwaitServerKeyExchange},
    {S::ClientAwaitCertificateRequest, kData, kNone, S::ClientAwaitCertificateRequest},
    {S::ClientAwaitServerHelloDone, kData, kNone, S::ClientAwaitServerHelloDone},
    {S::ClientSendingFlight, kData, kNone, S::ClientSendingFlight},
    {S::ClientAwaitResumeCcs, kData, kNone, S::ClientAwaitResumeCcs},
    {S::ClientAwaitCcs, kData, kNone, S::ClientAwaitCcs},
    {S::ServerSendingFlight, kData, kNone, S::ServerSendingFlight},
    {S::ServerAwaitCertificate, kData, kNone, S::ServerAwaitCertificate},
    {S::ServerAwaitKeyExchange, kData, kNone, S::ServerAwaitKeyExchange},
    {S::ServerAwaitCertificateVerify, kData, kNone, S::ServerAwaitCertificateVerify},
    {S::ServerAwaitCcs, kData, kNone, S::ServerAwaitCcs},
};

// The record layer under test alone takes what comes and keeps its state.
constexpr TlsRecordRule kRecordLayerTest = {S::RecordLayerTest, 0, kNone, S::RecordLayerTest};

// Indexed by the numeric value of the state, so the names must stand in the order of the enum:
// Idle is 0, ClientAwaitServerHello is 1, RecordLayerTest is 28. A state added to the enum needs
// its name at the same place here.
constexpr const char* kStateNames[] = {
    "Idle",
    "ClientAwaitServerHello",
    "ClientAwaitCertificate",
    "ClientAwaitServerKeyExchange",
    "ClientAwaitCertificateRequest",
    "ClientAwaitServerHelloDone",
    "ClientSendingFlight",
    "ClientAwaitResumeCcs",
    "ClientAwaitCcs",
    "ClientAwaitFinished",
    "ClientEstablished",
    "ClientAwaitRetryHello",
    "Client13AwaitEncryptedExtensions",
    "Client13AwaitCertificateRequest",
    "Client13AwaitCertificate",
    "Client13AwaitCertificateVerify",
    "Client13AwaitFinished",
    "Client13Established",
    "ServerAwaitClientHello",
    "ServerSendingFlight",
    "ServerAwaitCertificate",
    "ServerAwaitKeyExchange",
    "ServerAwaitCertificateVerify",
    "ServerAwaitCcs",
    "ServerAwaitFinished",
    "ServerEstablished",
    "PeerFinishedReceived",
    "Closed",
    "RecordLayerTest",
};
// Catches a name that was forgotten, as long as RecordLayerTest stays the last enumerator: 29
// names against 28 + 1. It compares counts only, so two names in swapped places still compile.
static_assert(sizeof kStateNames / sizeof kStateNames[0] ==
              static_cast<size_t>(TlsRecordState::RecordLayerTest) + 1);

}  // namespace

// Scans the table from the top for a row equal in all three columns. The protection of the record
// is not looked at here; tlsAdmitRecord adds that test. Nothing is changed either: the caller gets
// the row and has to move to its next state itself. The pointer is into a constant table and stays
// valid.
const TlsRecordRule* tlsFindRecordRule(TlsRecordState state, uint8_t contentType,
                                       int32_t handshakeType) {
    // The message type counts for handshake records alone. For an alert, data or ChangeCipherSpec
    // whatever the caller passed is replaced by -1, the value in those rows. A handshake record
    // passed with -1 finds nothing, since no handshake row holds it. The 32-bit type keeps an
    // oversized value from wrapping onto a valid one.
    const int32_t wanted = contentType == kHs ? handshakeType : kNone;
    for (const TlsRecordRule& r : kRules) {
        if (r.state == state && r.contentType == contentType && r.handshakeType == wanted) {
            return &r;
        }
    }
    return nullptr;
}

// Gives a set of epoch bits, to be tested with & against the one bit of the record. It does not
// say whether the state takes the content type at all: Closed with an alert yields all three bits
// although the table has no row for it. The answer therefore counts only together with a row.
uint8_t tlsRecordEpochs(TlsRecordState state, uint8_t contentType) {
    constexpr uint8_t kPlain = kTlsEpochPlain;
    constexpr uint8_t kHsKeys = kTlsEpochHandshake;
    constexpr uint8_t kAppKeys = kTlsEpochApplication;
    // Decided before the state is looked at, so an alert in the clear passes the epoch test even
    // in an established state. A peer that fails before it has switched keys can still report why.
    if (contentType == kAlert) {
        return kPlain | kHsKeys | kAppKeys;
    }
    switch (state) {
        case S::ClientEstablished:
        case S::Client13Established:
        case S::ServerEstablished:
            return kAppKeys;
        // The Finished is the first message under the new keys, which it has yet to confirm, so
        // only the handshake bit fits. A Finished in the clear gives 2 & 1 = 0 and is refused,
        // which enforces that the ChangeCipherSpec took effect first.
        case S::ClientAwaitFinished:
        case S::ServerAwaitFinished:
            return kHsKeys;
        // The second ServerHello still comes before any keys are agreed, and so does a
        // ChangeCipherSpec in this state. Without this case the default would also let in records
        // under application keys.
        case S::ClientAwaitRetryHello:
            return kPlain;
        case S::Client13AwaitEncryptedExtensions:
        case S::Client13AwaitCertificateRequest:
        case S::Client13AwaitCertificate:
        case S::Client13AwaitCertificateVerify:
        case S::Client13AwaitFinished:
            // RFC 8446 5: the compatibility ChangeCipherSpec is never
            // protected.
            return contentType == kCcs ? kPlain : kHsKeys;
        // Idle, Closed and PeerFinishedReceived end up here too, which does no harm as they have
        // no rows beyond the alert's. A new TLS 1.3 state needs a case of its own above, or its
        // messages would be accepted in the clear.
        default:
            // TLS 1.2 before the peer's ChangeCipherSpec (a first
            // ServerHello too: renegotiations alone have keys there).
            return kPlain | kAppKeys;
    }
}

// Reads the same table that tlsAdmitRecord searches, so the two cannot disagree. The states that
// await a Finished are not in it: by then the peer has changed its keys, and data under the old
// ones is out of place.
bool tlsRecordStateTakesOldKeyData(TlsRecordState state) {
    for (const TlsRecordRule& r : kOldKeyData) {
        if (r.state == state) {
            return true;
        }
    }
    return false;
}

// Combines the tables with the epoch test. The order matters: the test state first, then old-key
// data, then the main table. A null result means the record must not be processed, and the state
// has not been touched.
const TlsRecordRule* tlsAdmitRecord(TlsRecordState state, uint8_t contentType,
                                    int32_t handshakeType, uint8_t epoch) {
    // Comes before every other check because this state takes any type under any protection. The
    // row returned has content type 0, so the caller must go by the type of the record and not by
    // that of the row.
    if (state == S::RecordLayerTest) {
        return &kRecordLayerTest;
    }
    // Only data under the keys of a completed handshake looks here. In ClientAwaitCertificate,
    // data with epoch 4 gets a row that keeps the state, while the same data in the clear falls
    // through to the main table, finds no row and is refused. Established states are not in this
    // table and are served by the main one.
    if (contentType == kData && epoch == kTlsEpochApplication) {
        for (const TlsRecordRule& r : kOldKeyData) {
            if (r.state == state) {
                return &r;
            }
        }
    }
    const TlsRecordRule* rule = tlsFindRecordRule(state, contentType, handshakeType);
    // Both conditions must hold. For a ChangeCipherSpec in Client13AwaitFinished there is a row
    // and the mask is 1: in the clear 1 & 1 admits it, under handshake keys 1 & 2 gives 0 and it
    // is refused.
    if (rule == nullptr || (tlsRecordEpochs(state, contentType) & epoch) == 0) {
        return nullptr;
    }
    return rule;
}

// Looks at the main table alone, without the epoch, the old-key data rows or the test state. For
// data in ClientAwaitCertificate it says false even where tlsAdmitRecord would admit the record in
// a renegotiation, so it cannot stand in for that call.
bool tlsRecordStateAccepts(TlsRecordState state, uint8_t contentType) {
    for (const TlsRecordRule& r : kRules) {
        if (r.state == state && r.contentType == contentType) {
            return true;
        }
    }
    return false;
}

// Hands out the constant array itself, so there is nothing to free. The old-key data rows and the
// test row are not part of it or of the count.
const TlsRecordRule* tlsRecordRules(uint32_t& count) {
    count = sizeof kRules / sizeof kRules[0];
    return kRules;
}

// The bound guards against a number cast to the enum that names no state: 29 or more gives "?"
// instead of a read past the array. The result is never null and can go straight to a log.
const char* tlsRecordStateName(TlsRecordState state) {
    const auto i = static_cast<size_t>(state);
    return i < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[i] : "?";
}

// These are the same three states for which tlsRecordEpochs demands application keys.
// PeerFinishedReceived is not among them: the Finished has arrived but its check is still to be
// done.
bool tlsRecordStateIsEstablished(TlsRecordState state) {
    return state == S::ClientEstablished || state == S::Client13Established ||
           state == S::ServerEstablished;
}

}  // namespace zavora
