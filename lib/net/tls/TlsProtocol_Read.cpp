// The engine's reading side: one record at a time read by the record layer
// (TlsRecordLayer), its content dispatched by type; the whole handshake
// messages the layer gathers checked against the state and queued;
// application data to the caller.

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsReader.h"

namespace zavora {

namespace {

void logHandshakeType(const char* name, int32_t type, LogBase& log) {
    const char* text = tlsHandshakeName(type);
    if (text != nullptr) {
        log.logData(name, text);
    } else {
        log.logDataLong(name, type);
    }
}

bool quietTimeout(const SocketParams& sp) { return !sp.m_logTimeouts && sp.hasOnlyTimeout(); }

}  // namespace

bool TlsProtocol::readTlsRecord(TlsSecurityParams& in, TlsEndpoint& ep, uint32_t timeoutMs,
                                SocketParams& sp, LogBase& log) {
    const bool tls13 = m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13;
    uint8_t alert = 0;
    switch (m_records.readRecord(in, tls13, ssl2HelloPossible(), ep, timeoutMs, sp, alert, log)) {
        case TlsRecordRead::Record:
            return true;
        case TlsRecordRead::Ssl2Hello:
            m_ssl2HelloBytes.clear();
            if (!m_ssl2HelloBytes.append(in.m_headerBuf.getData(), tls::kRecordHeaderLen)) {
                return false;
            }
            in.m_headerBuf.clear();
            return readSsl2ClientHello(ep, timeoutMs, sp, log);
        case TlsRecordRead::Ssl2Refused:
            (void)sendFatalAlert(sp, alert, ep, log);
            sp.m_connectFailReason = tls::kFailSsl2Refused;
            return false;
        case TlsRecordRead::Failed:
            break;
    }
    if (alert != 0) {
        (void)sendFatalAlert(sp, alert, ep, log);
    }
    return false;
}

bool TlsProtocol::peerCcsTaken() const {
    return m_recordState == TlsRecordState::ClientAwaitFinished ||
           m_recordState == TlsRecordState::ServerAwaitFinished;
}

bool TlsProtocol::ssl2HelloPossible() const {
    // Only as the first record: not once part of a TLS handshake message
    // has come.
    return m_isServer && m_clientHello == nullptr && !handshakeComplete() &&
           !m_records.hasPartialHandshake();
}

bool TlsProtocol::readIncomingMessages(bool /*handshakeWanted*/, TlsEndpoint& ep,
                                       uint32_t timeoutMs, SocketParams& sp,
                                       TlsIncomingSummary& summary, LogBase& log) {
    // Whether a handshake message is wanted changes nothing: the state in
    // force says what may come.
    CritSecExitor lock(this);
    return readIncomingLocked(ep, timeoutMs, sp, summary, log);
}

bool TlsProtocol::readIncomingLocked(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                     TlsIncomingSummary& summary, LogBase& log) {
    if (m_records.currentRead() == nullptr) {
        log.logError("No incoming security params.");
        return false;
    }
    bool ok = false;
    {
        RefPin<TlsSecurityParams> in(m_records.currentRead());
        leaveCriticalSection();
        ok = readTlsRecord(*in, ep, timeoutMs, sp, log);
        enterCriticalSection();
    }
    if (!ok) {
        return false;
    }
    ok = m_ssl2HelloTlsForm.getSize() != 0 ? processSsl2Hello(ep, sp, log)
                                           : processTlsRecord(ep, sp, summary, log);
    // RFC 8446 4.6.3: a KeyUpdate asking for ours is answered before any
    // further data of ours.
    if (ok && m_keyUpdateReplyDue) {
        ok = sendTls13KeyUpdate(ep, timeoutMs, sp, log);
    }
    return ok;
}

bool TlsProtocol::getFragmentContent(TlsEndpoint& ep, SocketParams& sp, DataBuffer& out,
                                     LogBase& log) {
    uint8_t alert = 0;
    if (m_records.takeFragmentContent(out, alert, log)) {
        return true;
    }
    if (alert != 0) {
        (void)sendFatalAlert(sp, alert, ep, log);
    }
    return false;
}

bool TlsProtocol::readShortPayload(TlsEndpoint& ep, SocketParams& sp, uint8_t* out, uint32_t cap,
                                   uint32_t& len, LogBase& log) {
    uint8_t alert = 0;
    if (m_records.copyShortPayload(out, cap, len, alert, log)) {
        return true;
    }
    if (alert != 0) {
        (void)sendFatalAlert(sp, alert, ep, log);
    }
    return false;
}

bool TlsProtocol::takeIdleRecord(TlsIdleRecord kind, TlsEndpoint& ep, SocketParams& sp,
                                 LogBase& log) {
    const bool established = handshakeComplete();
    const bool tls13 = negotiatedTls13();
    const char* refusal = nullptr;
    if (m_records.takeIdleRecord(kind, established, tls13, refusal)) {
        return true;
    }
    log.logDataUint32("recordsInARow", m_records.idleCount(kind, established, tls13));
    return refuseUnexpected(refusal, ep, sp, log);
}

bool TlsProtocol::processTlsRecord(TlsEndpoint& ep, SocketParams& sp, TlsIncomingSummary& summary,
                                   LogBase& log) {
    LogContextExitor ctx(log, "processTlsRecord", log.m_verboseLogging);
    // Handshake records are checked message by message, and refused at
    // once where no handshake message is due.
    const uint8_t type = static_cast<uint8_t>(m_records.recordType());
    const uint8_t epoch = m_records.recordEpoch();
    if ((type != tls::kHandshake || !tlsRecordStateAccepts(m_recordState, tls::kHandshake)) &&
        !admitRecord(type, kTlsNoHandshakeType, epoch, true, ep, sp, log)) {
        return false;
    }
    const bool tls13 = negotiatedTls13();
    if (tls13 && type != tls::kHandshake && m_records.hasPartialHandshake()) {
        // RFC 8446 5.1: the records of a handshake message cut over several
        // follow one another, with no record of another type between them
        // (TLS 1.2 lets application data and alerts come between).
        return refuseUnexpected("A record of another type inside a handshake message.", ep, sp,
                                log);
    }
    // Records of no bytes move nothing on: the idle-record rule bounds a
    // run of them (RFC 5246 6.2.1 and RFC 8446 5.1 forbid empty handshake
    // records, RFC 8446 5.4 empty TLS 1.3 alert records; empty
    // application-data records are allowed). An empty ChangeCipherSpec is
    // refused below for its size.
    const uint32_t payload = m_records.payloadLen();
    if (payload == 0 && type != tls::kChangeCipherSpec &&
        !takeIdleRecord(type == tls::kHandshake ? TlsIdleRecord::EmptyHandshake
                        : type == tls::kAlert   ? TlsIdleRecord::EmptyAlert
                                                : TlsIdleRecord::EmptyData,
                        ep, sp, log)) {
        return false;
    }
    switch (type) {
        case tls::kChangeCipherSpec: {
            uint8_t value = 0;
            uint32_t len = 0;
            if (!readShortPayload(ep, sp, &value, 1, len, log)) {
                return false;
            }
            summary.ccsSeen = true;
            if (len != 1) {
                log.logError("Unexpected messages size when processing ChangeCipherSpec.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            if (m_records.hasPartialHandshake()) {
                // The keys would change in the middle of a handshake message.
                log.logError("ChangeCipherSpec inside a handshake message.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            // RFC 5246 7.1, RFC 8446 5: the one byte is 1.
            if (value != 1) {
                log.logError("ChangeCipherSpec with a value other than 1.");
                log.logDataLong("ccsValue", value);
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            m_records.setCcsValue(value);
            if (log.m_verboseLogging) {
                log.logDataLong("ccsProtocolType", m_records.ccsValue());
            }
            // A TLS 1.3 compatibility ChangeCipherSpec is dropped and moves
            // nothing on (nor does it start the count of warnings again); a
            // TLS 1.2 one changes the keys.
            if (tls13) {
                return takeIdleRecord(TlsIdleRecord::CompatCcs, ep, sp, log);
            }
            m_records.clearIdleRecords();
            return true;
        }
        case tls::kAlert:
            if (!processAlert(ep, sp, summary, log)) {
                return false;
            }
            if (m_peerCloseNotify && m_recordState != TlsRecordState::RecordLayerTest) {
                setRecordState(TlsRecordState::Closed, log);
            }
            return true;
        case tls::kHandshake:
            return processHandshakeRecord(ep, sp, log);
        case tls::kApplicationData:
            if (payload != 0) {
                m_records.clearIdleRecords();
            }
            return getFragmentContent(ep, sp, m_appDataSink != nullptr ? *m_appDataSink : m_appData,
                                      log);
        default:
            log.logError("Invalid TLS record type.");
            (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
            return false;
    }
}

bool TlsProtocol::processHandshakeRecord(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    // RFC 8446 5.1: a handshake message may not span a change of keys: the
    // rest of one begun under other keys is refused.
    bool acrossKeys = false;
    uint8_t alert = 0;
    if (!m_records.takeHandshakeRecord(acrossKeys, alert, log)) {
        if (acrossKeys) {
            return refuseUnexpected("A handshake message spans a change of keys.", ep, sp, log);
        }
        if (alert != 0) {
            (void)sendFatalAlert(sp, alert, ep, log);
        }
        return false;
    }
    for (;;) {
        TlsHandshakeMsg m;
        const TlsHandshakeNext next = m_records.nextHandshakeMessage(m);
        if (next == TlsHandshakeNext::None) {
            if (m.held != 0 && log.m_verboseLogging) {
                log.logInfo("Partial handshake message. (1)");
            }
            return true;
        }
        if (log.m_verboseLogging) {
            logHandshakeType("handshakeMessageType", m.type, log);
            log.logDataUint32("handshakeMessageLen", m.bodyLen);
            log.logDataUint32("nBytesLeft", m.held);
        }
        if (next == TlsHandshakeNext::Partial) {
            // A message is checked once its header is read, before its body
            // is gathered: a type the state does not take, or a body too
            // long for its type, is refused without waiting for the rest.
            // The state moves only when the whole message is taken.
            if (!admitHandshakeMessage(m, false, ep, sp, log)) {
                return false;
            }
            if (log.m_verboseLogging) {
                log.logInfo("Partial message. (2)");
            }
            return true;
        }
        if (!takeHandshakeMessage(m, ep, sp, log)) {
            return false;
        }
        if (!m.endsRecord && m_recordState != TlsRecordState::RecordLayerTest &&
            (!tlsRecordStateAccepts(m_recordState, tls::kHandshake) ||
             (tlsRecordEpochs(m_recordState, tls::kHandshake) & m.epoch) == 0)) {
            // The message read last changes the keys (a TLS 1.3 ServerHello,
            // a Finished): what follows it in its record would belong to the
            // next keys.
            return refuseUnexpected("Handshake bytes follow a change of keys in their record.", ep,
                                    sp, log);
        }
    }
}

bool TlsProtocol::admitHandshakeMessage(const TlsHandshakeMsg& m, bool moveState, TlsEndpoint& ep,
                                        SocketParams& sp, LogBase& log) {
    if (!admitRecord(tls::kHandshake, m.type, m.epoch, moveState, ep, sp, log)) {
        return false;
    }
    if (m.bodyLen != 0 && (m.type == tls::kHelloRequest || m.type == tls::kServerHelloDone)) {
        // RFC 5246 7.4.1.1, 7.4.5: both are empty; a body is a length that
        // does not decode (7.2.2).
        log.logError("Handshake message of a type without a body has one.");
        logHandshakeType("handshakeMessageType", m.type, log);
        log.logDataUint32("handshakeMessageLen", m.bodyLen);
        (void)sendFatalAlert(sp, tls::kDecodeError, ep, log);
        return false;
    }
    if (m.bodyLen > tls::maxHandshakeBody(m.type)) {
        log.logError("Handshake message longer than allowed.");
        logHandshakeType("handshakeMessageType", m.type, log);
        log.logDataUint32("handshakeMessageLen", m.bodyLen);
        (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
        return false;
    }
    return true;
}

bool TlsProtocol::takeHandshakeMessage(const TlsHandshakeMsg& m, TlsEndpoint& ep, SocketParams& sp,
                                       LogBase& log) {
    if (!admitHandshakeMessage(m, true, ep, sp, log)) {
        return false;
    }
    if (m.type == tls::kKeyUpdate && !m.endsRecord) {
        // RFC 8446 5.1: the keys change after a KeyUpdate, so nothing
        // of the record may follow it.
        log.logError("KeyUpdate not at the end of its record.");
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    m_records.clearIdleRecords();
    // RFC 8446 4.4.1: a message after the TLS 1.3 handshake (a
    // NewSessionTicket, a KeyUpdate) belongs to no transcript, nor does a
    // HelloRequest (RFC 5246 7.4.1.1).
    const bool afterTls13Handshake = m_recordState == TlsRecordState::Client13Established;
    if (m.type != tls::kHelloRequest && m.type != tls::kKeyUpdate && !afterTls13Handshake) {
        m_keys.markBeforeReceived(m.type);
        if (!m_keys.transcript().append(m.bytes, 4 + m.bodyLen)) {
            return false;
        }
    }
    m_parseAlert = 0;
    if (!processHandshakeMessage(m.type, m.bytes + 4, m.bodyLen, ep, sp, log)) {
        if (m_parseAlert != 0) {
            // A message that does not parse: the peer learns why before
            // the connection closes.
            (void)sendFatalAlert(sp, m_parseAlert, ep, log);
            m_parseAlert = 0;
        }
        return false;
    }
    return true;
}

bool TlsProtocol::processSsl2Hello(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    // The hello in its TLS form, handed on as a whole ClientHello of the
    // plaintext epoch; its parse puts the SSL 2.0 message itself into the
    // transcript.
    DataBuffer msg;
    msg.exchangeData(m_ssl2HelloTlsForm);
    m_ssl2HelloTlsForm.clear();
    TlsHandshakeMsg m;
    m.type = tls::kClientHello;
    m.bytes = msg.getData();
    m.bodyLen = msg.getSize() - 4;
    m.held = msg.getSize();
    m.epoch = kTlsEpochPlain;
    m.endsRecord = true;
    return takeHandshakeMessage(m, ep, sp, log);
}

bool TlsProtocol::refuseUnexpected(const char* text, TlsEndpoint& ep, SocketParams& sp,
                                   LogBase& log) {
    log.logError(text);
    log.logData("tlsState", tlsRecordStateName(m_recordState));
    m_records.dropPartialHandshake();
    m_handshakeQueue.removeAllObjects();
    (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
    if (sp.m_connectFailReason == 0) {
        sp.m_connectFailReason = tls::kFailUnexpectedMessage;
    }
    return false;
}

namespace {

// RFC 8446 4.6.1: a TLS 1.3 NewSessionTicket, read whole and dropped (no
// session is resumed by ticket here):
//   uint32 ticket_lifetime; uint32 ticket_age_add;
//   opaque ticket_nonce<0..255>; opaque ticket<1..2^16-1>;
//   Extension extensions<0..2^16-2>;
// Any lifetime is taken (a server may not send more than 604800 seconds,
// and a client need not care: it would only cap how long the ticket is
// kept), and so is any extension, early_data (RFC 8446 4.2.10) holding its
// uint32 max_early_data_size. False, with the reason logged, for a message
// that does not decode.
bool checkNewSessionTicket(const uint8_t* body, uint32_t len, LogBase& log) {
    TlsReader r(body, len);
    uint32_t lifetime = 0;
    uint32_t ageAdd = 0;
    TlsReader nonce;
    TlsReader ticket;
    TlsReader exts;
    if (!r.u32(lifetime) || !r.u32(ageAdd) || !r.vector8(nonce) ||
        !r.vector(2, 1, 0xffff, ticket) || !r.vector16(exts)) {
        log.logError("Invalid NewSessionTicket handshake message.");
        return false;
    }
    if (!r.atEnd()) {
        log.logError("Bytes follow the NewSessionTicket's extensions.");
        return false;
    }
    while (!exts.atEnd()) {
        uint32_t type = 0;
        TlsReader data;
        if (!exts.u16(type) || !exts.vector16(data)) {
            log.logError("Malformed extension in the NewSessionTicket.");
            return false;
        }
        uint32_t maxEarlyData = 0;
        if (type == tls::kExtEarlyData && (!data.u32(maxEarlyData) || !data.atEnd())) {
            log.logError("Malformed early_data extension in the NewSessionTicket.");
            return false;
        }
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("ticketLifetime", lifetime);
        log.logDataUint32("ticketLen", ticket.left());
    }
    return true;
}

}  // namespace

bool TlsProtocol::processHandshakeMessage(uint8_t type, const uint8_t* body, uint32_t len,
                                          TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    if (tlsHandshakeName(type) == nullptr) {
        log.logError("Invalid code for handshake message.");
        log.logDataLong("code", type);
        return false;
    }
    if (len == 0 && type != tls::kHelloRequest && type != tls::kServerHelloDone &&
        type != tls::kKeyUpdate) {
        log.logError("Empty handshake message.");
        logHandshakeType("EmptyMessageType", type, log);
        m_parseAlert = tls::kDecodeError;
        return false;
    }
    switch (type) {
        case tls::kHelloRequest:
        case tls::kServerHelloDone:
        case tls::kCertificateUrl:
            return queueMessage(TlsHandshakeMessage::createNew(type));
        case tls::kNewSessionTicket: {
            LogContextExitor ctx(log, "processNewSessionTicket");
            if (!checkNewSessionTicket(body, len, log)) {
                m_parseAlert = tls::kDecodeError;
                return false;
            }
            return true;
        }
        case tls::kEncryptedExtensions: {
            LogContextExitor ctx(log, "processEncryptedExtensions");
            uint8_t alert = tls::kDecodeError;
            if (m_clientHello == nullptr ||
                !parseEncryptedExtensions(body, len, *m_clientHello, alert, log)) {
                (void)sendFatalAlert(sp, alert, ep, log);
                return false;
            }
            return true;
        }
        case tls::kCertificateStatus: {
            if (!queueMessage(TlsHandshakeMessage::createNew(type))) {
                return false;
            }
            LogContextExitor ctx(log, "processCertificateStatus");
            if (len <= 2) {
                log.logError("Invalid CertificateStatus message");
                return false;
            }
            if (body[0] != 1) {
                log.logError("Unrecognized CerticateStatusType");
                log.logDataLong("statusType", body[0]);
                return false;
            }
            return true;
        }
        case tls::kFinished: {
            LogContextExitor ctx(log, "processFinished");
            if (len < 1) {
                log.logError("Zero-length Finished message");
                return false;
            }
            if (len > tls::kMaxFinishedLen) {
                log.logError("Finished message data is too long");
                log.logDataUint32("msgLen", len);
                return false;
            }
            TlsFinished* fin = TlsFinished::createNew();
            if (fin == nullptr) {
                return false;
            }
            std::memcpy(fin->m_verifyData, body, len);
            fin->m_verifyDataLen = len;
            return queueMessage(fin);
        }
        case tls::kKeyUpdate:
            return processKeyUpdate(body, len, ep, sp, log);
        case tls::kClientHello:
            return processClientHello(body, len, ep, sp, log);
        case tls::kServerHello:
            return processServerHello(body, len, ep, sp, log);
        case tls::kCertificate:
            return processCertificates(body, len, log);
        case tls::kServerKeyExchange:
            return processServerKeyExchange(body, len, log);
        case tls::kCertificateRequest:
            if (m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13) {
                return processTls13CertificateRequest(body, len, ep, sp, log);
            }
            return processCertificateRequest(body, len, log);
        case tls::kCertificateVerify:
            return processCertificateVerify(body, len, log);
        case tls::kClientKeyExchange:
            if (len < 2) {
                log.logError("Zero-length ClientKeyExchange message");
                m_parseAlert = tls::kDecodeError;
                return false;
            }
            if (m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kSsl30) {
                LogContextExitor ctx(log, "processClientKeyExchangeSsl3");
                TlsClientKeyExchange* cke = TlsClientKeyExchange::createNew();
                if (cke == nullptr) {
                    return false;
                }
                if (!cke->m_exchangeKeys.append(body, len)) {
                    cke->decRefCount();
                    return false;
                }
                return queueMessage(cke);
            }
            return processClientKeyExchange(body, len, log);
        default:
            break;
    }
    // HelloVerifyRequest and EndOfEarlyData are not handled; the other
    // messages are parsed by the handshake layer, which this engine does not
    // hold yet.
    log.logError("Handshake message not handled.");
    logHandshakeType("handshakeMessageType", type, log);
    return false;
}

bool TlsProtocol::processKeyUpdate(const uint8_t* body, uint32_t len, TlsEndpoint& ep,
                                   SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "processKeyUpdate", log.m_verboseLogging);
    auto refuse = [&](const char* text, uint8_t alert) {
        log.logError(text);
        (void)sendFatalAlert(sp, alert, ep, log);
        return false;
    };
    if (m_negotiatedMajor != 3 || m_negotiatedMinor != tls::kTls13 || !handshakeComplete()) {
        return refuse("KeyUpdate received outside an established TLS 1.3 connection.",
                      tls::kUnexpectedMessage);
    }
    if (len != 1) {
        log.logDataUint32("keyUpdateLen", len);
        return refuse("Invalid KeyUpdate message length.", tls::kDecodeError);
    }
    // KeyUpdateRequest: update_not_requested(0), update_requested(1).
    if (body[0] > 1) {
        log.logDataLong("request_update", body[0]);
        return refuse("Invalid KeyUpdate request_update value.", tls::kIllegalParameter);
    }
    if (log.m_verboseLogging) {
        log.logDataLong("request_update", body[0]);
    }
    if (!tls13UpdateTrafficKeys(false, log)) {
        return refuse("Failed to update the TLS 1.3 reading keys.", tls::kInternalError);
    }
    if (body[0] == 1) {
        m_keyUpdateReplyDue = true;
    }
    return true;
}

bool TlsProtocol::readHandshakeMessages(TlsIncomingSummary& summary, bool stopAtCcs,
                                        TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                        LogBase& log) {
    CritSecExitor lock(this);
    if (stopAtCcs && summary.ccsSeen) {
        return true;
    }
    while (m_handshakeQueue.getSize() == 0) {
        if (!readIncomingLocked(ep, timeoutMs, sp, summary, log)) {
            return false;
        }
        if (summary.fatalAlert) {
            log.logError("Aborting handshake because of fatal alert.");
            return false;
        }
        if (summary.closeNotify) {
            // RFC 5246 7.2.1: the peer ends the connection; ours is closed
            // at once too, and the handshake ends here rather than waiting
            // for records that will not come.
            log.logError("The peer closed the connection during the handshake.");
            (void)answerCloseNotify(ep, timeoutMs, sp, log);
            return false;
        }
        if (summary.ccsSeen) {
            if (stopAtCcs) {
                return true;
            }
            if (m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13) {
                // RFC 8446 5: a compatibility ChangeCipherSpec is dropped.
                summary.ccsSeen = false;
                continue;
            }
            if (m_handshakeQueue.getSize() == 0) {
                log.logError(
                    "Sending fatal alert because we received a ChangeCipherSpec before more "
                    "handshake messages..");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
        }
    }
    return true;
}

bool TlsProtocol::receiveApplicationData(TlsEndpoint& ep, DataBuffer& out, uint32_t timeoutMs,
                                         bool /*returnAfterRenegotiation*/, bool& renegotiated,
                                         SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "receiveApplicationData");
    renegotiated = false;
    if (m_appData.getSize() != 0) {
        bool ok = true;
        if (out.getSize() == 0) {
            out.exchangeData(m_appData);
        } else {
            ok = out.appendDb(m_appData);
        }
        m_appData.clear();
        return ok;
    }
    if (m_peerCloseNotify) {
        log.logError("Already received close-notify.");
        sp.m_receivedCloseNotify = true;
        sp.m_connectionClosed = true;
        // Answered before the close (RFC 5246 7.2.1).
        (void)answerCloseNotify(ep, 50, sp, log);
        ep.closeConnection(50, sp.m_progressMonitor, log, false);
        return false;
    }
    const uint32_t startTick = os::getTickCount();
    m_appDataSink = &out;
    const uint32_t startSize = out.getSize();
    bool ok = true;
    while (out.getSize() == startSize) {
        // Asked before the record is read: a renegotiating ClientHello
        // moves the state out of the established one as it is admitted.
        const bool established = handshakeComplete();
        TlsIncomingSummary summary;
        if (!readIncomingLocked(ep, timeoutMs, sp, summary, log)) {
            if (!quietTimeout(sp)) {
                log.logError("Failed to receive more TLS application data.");
                sp.logSocketResults("tlsApp", log);
            }
            if (sp.m_timedOut) {
                log.logElapsedMs("elapsedMs", startTick);
            }
            ok = false;
            break;
        }
        if (summary.fatalAlert) {
            ok = false;
            break;
        }
        if (m_handshakeQueue.getSize() != 0) {
            if (peekHandshakeType() == tls::kHelloRequest && !m_isServer) {
                TlsHandshakeMessage* req = dequeueNextMessage(log);
                if (req != nullptr) {
                    req->decRefCount();
                }
                log.logInfo("Dequeued HelloRequest message.");
                if (m_peerRenegInfo && established && m_tlsSettings != nullptr &&
                    m_negotiatedMinor < tls::kTls13) {
                    // A server that signalled secure renegotiation (RFC
                    // 5746) gets a new handshake under the keys in force.
                    sp.m_resumeTlsSession = false;
                    m_renegotiating = true;
                    if (sp.m_progressMonitor != nullptr) {
                        sp.m_progressMonitor->progressNote("TlsRenegotiate", "start");
                    }
                    const uint32_t failBefore = sp.m_connectFailReason;
                    const bool done =
                        clientHandshake2(true, ep, *m_tlsSettings, timeoutMs, sp, log);
                    if (sp.m_progressMonitor != nullptr) {
                        sp.m_progressMonitor->progressNote("TlsRenegotiate", "finished");
                    }
                    m_renegotiating = false;
                    if (!done && m_peerCloseNotify) {
                        // The server closed instead (answered at once): the
                        // data that came meanwhile is what this read
                        // returns, as after any close_notify.
                        sp.m_connectFailReason = failBefore;
                        log.logInfo("The server closed the connection during the renegotiation.");
                        break;
                    }
                    if (!done) {
                        ok = false;
                        break;
                    }
                    renegotiated = true;
                    continue;
                }
                // RFC 5246 7.4.1.1: a client may decline the request; the
                // no_renegotiation warning tells the server so, and the
                // connection goes on with the keys in force. A server that
                // never signalled secure renegotiation is always declined.
                if (!sendAlert(tls::kAlertWarning, tls::kNoRenegotiation, ep, timeoutMs, sp, log)) {
                    ok = false;
                    break;
                }
            } else if (m_isServer && peekHandshakeType() == tls::kClientHello && established &&
                       m_tlsSettings != nullptr && m_negotiatedMinor < tls::kTls13) {
                // The client starts a new handshake under the keys in force.
                m_renegotiating = true;
                const bool done =
                    serverHandshake2(true, false, ep, *m_tlsSettings, timeoutMs, sp, log);
                m_keys.restartTranscript();
                m_renegotiating = false;
                if (!done) {
                    ok = false;
                    break;
                }
                renegotiated = true;
                continue;
            } else {
                log.logError(
                    "Received unexpected handshake message when expecting application data..");
                m_handshakeQueue.removeAllObjects();
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                ok = false;
                break;
            }
        }
        if (m_peerCloseNotify) {
            if (log.m_verboseLogging) {
                log.logInfo("Received close-notify.");
                if (out.getSize() != startSize) {
                    log.logDataUint32("szReceivedApplicationData", out.getSize() - startSize);
                } else {
                    log.logInfo("Did not receive additional application data.");
                }
            }
            break;
        }
    }
    m_appDataSink = nullptr;
    return ok;
}

bool TlsProtocol::admitRecord(uint8_t contentType, int32_t handshakeType, uint8_t epoch,
                              bool moveState, TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    const TlsRecordRule* rule = tlsAdmitRecord(m_recordState, contentType, handshakeType, epoch);
    if (rule != nullptr) {
        if (moveState && rule->next != m_recordState) {
            setRecordState(rule->next, log);
        }
        return true;
    }
    log.logError("Record not allowed in the current TLS state.");
    log.logData("tlsState", tlsRecordStateName(m_recordState));
    log.logDataLong("recordEpoch", epoch);
    switch (contentType) {
        case tls::kChangeCipherSpec:
            log.logData("record", "ChangeCipherSpec");
            break;
        case tls::kAlert:
            log.logData("record", "Alert");
            break;
        case tls::kHandshake:
            log.logData("record", "Handshake");
            if (handshakeType != kTlsNoHandshakeType) {
                logHandshakeType("handshakeMessageType", handshakeType, log);
            }
            break;
        case tls::kApplicationData:
            log.logData("record", "ApplicationData");
            break;
        default:
            log.logDataLong("recordContentType", contentType);
            break;
    }
    // Nothing that came with it is handed out or processed.
    m_records.dropPartialHandshake();
    m_handshakeQueue.removeAllObjects();
    m_appData.clear();
    (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
    if (sp.m_connectFailReason == 0) {
        sp.m_connectFailReason = tls::kFailUnexpectedMessage;
    }
    return false;
}

void TlsProtocol::setRecordState(TlsRecordState state, LogBase& log) {
    m_recordState = state;
    if (log.m_verboseLogging) {
        log.logData("tlsRecordState", tlsRecordStateName(state));
    }
}

void TlsProtocol::failUnexpectedHandshakeMessage(int32_t receivedType, int32_t expectedType,
                                                 TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    if (receivedType == -1) {
        log.logError("No handshake messages available on the incoming queue.");
    } else {
        log.logError("Dequeued unexpected handshake message.");
        logHandshakeType("receivedMsgType", receivedType, log);
    }
    logHandshakeType("expectedMsgType", expectedType, log);
    (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
    sp.m_connectFailReason = tls::kFailUnexpectedMessage;
}

}  // namespace zavora
