// The record layer, reading side: one record at a time from the endpoint,
// its protection removed, its content dispatched by type; handshake bytes
// reassembled into queued messages; application data to the caller.

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "net/socket/SocketErrors.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

namespace {

// "%s, %s, sz=%d" of a record header, for verbose logs.
void logRecordHeader(uint32_t type, uint32_t major, int32_t minor, uint32_t len, LogBase& log) {
    StringBuffer line;
    const char* version = tlsVersionName(major, minor);
    if (version != nullptr) {
        line.append(version);
    } else {
        line.append("v");
        line.appendUInt(major);
        line.append(".");
        line.appendInt(minor);
    }
    line.append(", ");
    switch (type) {
        case tls::kChangeCipherSpec:
            line.append("ChangeCipherSpec");
            break;
        case tls::kAlert:
            line.append("Alert");
            break;
        case tls::kHandshake:
            line.append("Handshake");
            break;
        default:
            line.append("ct=");
            line.appendUInt(type);
            break;
    }
    line.append(", sz=");
    line.appendUInt(len);
    log.logInfo(line.getString());
}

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
    m_record.clear();
    // A read that ended inside a record (a poll that found only its start,
    // a time-out) left what it took in the read state: the record goes on
    // from there, so no byte of the stream is lost.
    uint32_t got = 0;
    const uint32_t haveHeader = in.m_headerBuf.getSize();
    if (haveHeader < tls::kRecordHeaderLen) {
        // A server's first record may be in the SSL 2.0 format, whose length
        // is its first two bytes: read those first, so that one too short to
        // hold a message is refused at once rather than waited on.
        const uint32_t first = haveHeader < 2 && ssl2HelloPossible() ? 2 : tls::kRecordHeaderLen;
        bool headerOk = ep.receiveUpTo(first - haveHeader, in.m_headerBuf, timeoutMs, sp, log, got);
        if (headerOk && first == 2 && in.m_headerBuf.getSize() == 2) {
            const uint8_t* h2 = in.m_headerBuf.getData();
            if ((h2[0] & 0x80) != 0 && (((h2[0] & 0x7F) << 8) | h2[1]) < 3) {
                in.m_headerBuf.clear();
                log.logError("SSL 2.0 ClientHello too short.");
                (void)sendFatalAlert(sp, tls::kDecodeError, ep, log);
                sp.m_connectFailReason = tls::kFailSsl2Refused;
                return false;
            }
            headerOk =
                ep.receiveUpTo(tls::kRecordHeaderLen - 2, in.m_headerBuf, timeoutMs, sp, log, got);
        }
        if (!headerOk || in.m_headerBuf.getSize() < tls::kRecordHeaderLen) {
            if (!quietTimeout(sp)) {
                log.logError("Failed to read beginning of SSL/TLS record.");
                log.logDataBool("b", headerOk);
                log.logDataUint32("dbSize", in.m_headerBuf.getSize());
                log.logDataUint32("nReadNBytes", got);
                log.logDataUint32("idleTimeoutMs", timeoutMs);
            }
            return false;
        }
    }
    const uint8_t* h = in.m_headerBuf.getData();
    if ((h[0] & 0x80) != 0 && h[2] == 1) {
        m_ssl2HelloBytes.clear();
        if (!m_ssl2HelloBytes.append(h, tls::kRecordHeaderLen)) {
            return false;
        }
        in.m_headerBuf.clear();
        return readSsl2ClientHello(ep, timeoutMs, sp, log);
    }
    m_record.contentType = h[0];
    m_record.majorVersion = h[1];
    m_record.minorVersion = h[2];
    // Only the low 15 bits of the length count.
    const uint32_t len = loadBe16(h + 3) & 0x7FFFu;
    // Logged by the read that completed the header, once per record.
    const bool headerIsNew = haveHeader < tls::kRecordHeaderLen;
    if (log.m_verboseLogging && h[0] != tls::kApplicationData && headerIsNew) {
        logRecordHeader(h[0], h[1], h[2], len, log);
    }
    const bool tls13 = m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13;
    // RFC 5246 6.2.1 and 6.2.3, RFC 8446 5.1 and 5.2: a fragment longer than
    // the protection in force allows is refused before it is read.
    const uint32_t maxLen = !in.m_cipherActive ? tls::kMaxFragment
                            : tls13            ? tls::kMaxCiphertext13
                                               : tls::kMaxCiphertext12;
    if (len > maxLen) {
        in.m_headerBuf.clear();
        return refuseOverflow(len, maxLen, ep, sp, log);
    }
    if (len != 0) {
        // The part of the body an earlier read took (rarely any: the body is
        // read straight into the record otherwise).
        if (in.m_bodyBuf.getSize() != 0) {
            if (!m_record.fragment.appendDb(in.m_bodyBuf)) {
                return false;
            }
            in.m_bodyBuf.clear();
        }
        got = 0;
        const uint32_t have = m_record.fragment.getSize();
        const bool bodyOk = have >= len || ep.receiveUpTo(len - have, m_record.fragment,
                                                          timeoutMs, sp, log, got);
        if (!bodyOk || m_record.fragment.getSize() != len) {
            // A poll that found part of a record has not failed.
            if (timeoutMs != kNoWaitTimeoutMs || !quietTimeout(sp)) {
                log.logError("Failed to read TLS record (2)");
                log.logDataUint32("tlsRec_msg", m_record.contentType);
                log.logDataUint32("msgLen", len);
                log.logDataUint32("nReadNBytes", got);
                log.logDataBool("status", bodyOk);
            }
            // Kept for the next read, with the header.
            (void)in.m_bodyBuf.appendDb(m_record.fragment);
            m_record.clear();
            return false;
        }
    }
    in.m_headerBuf.clear();
    if (tls13 && m_record.contentType == tls::kChangeCipherSpec) {
        // RFC 8446 5: a ChangeCipherSpec is never protected and is no record
        // of the protected stream.
        return true;
    }
    const uint32_t outerType = m_record.contentType;
    uint8_t alert = 0;
    if (!in.openRecord(m_record, tls13, alert, log)) {
        if (alert != 0) {
            (void)sendFatalAlert(sp, alert, ep, log);
        }
        return false;
    }
    if (tls13 && m_record.decrypted && outerType != tls::kApplicationData) {
        // RFC 8446 5.2: a protected record's outer type is application_data.
        // (A record in the clear under keys fails its tag first: it cannot
        // be told from a tampered one.)
        log.logError("Protected TLS 1.3 record of another outer type.");
        log.logDataUint32("recordContentType", outerType);
        m_record.clear();
        (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
        return false;
    }
    in.incrementSeqNum();
    // The epoch of the keys it was read with (a TLS 1.3 ChangeCipherSpec,
    // never protected, returned above as plain).
    m_record.epoch = in.m_epoch;
    // The plaintext (after a CBC record's explicit IV) is held to 2^14 bytes.
    const uint32_t plainLen = m_record.fragment.getSize() - explicitIvLen(in);
    if (plainLen > tls::kMaxFragment) {
        return refuseOverflow(plainLen, tls::kMaxFragment, ep, sp, log);
    }
    return true;
}

bool TlsProtocol::peerCcsTaken() const {
    return m_recordState == TlsRecordState::ClientAwaitFinished ||
           m_recordState == TlsRecordState::ServerAwaitFinished;
}

bool TlsProtocol::ssl2HelloPossible() const {
    return m_isServer && m_clientHello == nullptr && !handshakeComplete();
}

uint32_t TlsProtocol::explicitIvLen(const TlsSecurityParams& in) const {
    const TlsCipherSuiteInfo& s = in.m_suite;
    if (!m_record.decrypted || m_record.majorVersion != 3 || m_record.minorVersion < tls::kTls11 ||
        s.recordIvLen == 0 || s.cipherMode == tls::kModeGcm ||
        s.cipherMode == tls::kModeChaChaPoly) {
        return 0;
    }
    const uint32_t n = m_record.fragment.getSize();
    return s.recordIvLen < n ? s.recordIvLen : n;
}

bool TlsProtocol::refuseOverflow(uint32_t len, uint32_t maxLen, TlsEndpoint& ep, SocketParams& sp,
                                 LogBase& log) {
    log.logError("TLS record too long.");
    log.logDataUint32("recordLen", len);
    log.logDataUint32("maxRecordLen", maxLen);
    m_record.clear();
    (void)sendFatalAlert(sp, tls::kRecordOverflow, ep, log);
    return false;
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
    if (m_currentRead == nullptr) {
        log.logError("No incoming security params.");
        return false;
    }
    m_record.clear();
    bool ok = false;
    {
        RefPin<TlsSecurityParams> in(m_currentRead);
        leaveCriticalSection();
        ok = readTlsRecord(*in, ep, timeoutMs, sp, log);
        enterCriticalSection();
    }
    if (!ok) {
        return false;
    }
    ok = processTlsRecord(ep, sp, summary, log);
    // RFC 8446 4.6.3: a KeyUpdate asking for ours is answered before any
    // further data of ours.
    if (ok && m_keyUpdateReplyDue) {
        ok = sendTls13KeyUpdate(ep, timeoutMs, sp, log);
    }
    return ok;
}

bool TlsProtocol::getFragmentContent(TlsEndpoint& ep, SocketParams& sp, DataBuffer& out,
                                     LogBase& log) {
    DataBuffer& f = m_record.fragment;
    uint32_t skip = 0;
    if (m_record.decrypted && m_record.majorVersion == 3 && m_record.minorVersion >= tls::kTls11 &&
        m_currentRead != nullptr && m_currentRead->m_suite.recordIvLen != 0 &&
        m_currentRead->m_suite.cipherMode != tls::kModeGcm &&
        m_currentRead->m_suite.cipherMode != tls::kModeChaChaPoly) {
        skip = m_currentRead->m_suite.recordIvLen;
    }
    if (skip != 0) {
        if (f.getSize() < skip) {
            log.logError("Received ecrypted TLS record smaller than the record IV len.");
            (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
            return false;
        }
        if (out.getSize() != 0) {
            return out.append(f.getData() + skip, f.getSize() - skip);
        }
        // The explicit IV goes; the rest is handed over below.
        f.removeHead(skip);
    }
    if (out.getSize() == 0) {
        // The record's block and the empty output trade places: no copy.
        out.exchangeData(f);
        f.clear();
        return true;
    }
    return out.appendDb(f);
}

bool TlsProtocol::processTlsRecord(TlsEndpoint& ep, SocketParams& sp, TlsIncomingSummary& summary,
                                   LogBase& log) {
    LogContextExitor ctx(log, "processTlsRecord", log.m_verboseLogging);
    // Handshake records are checked message by message, and refused at
    // once where no handshake message is due.
    const uint8_t type = static_cast<uint8_t>(m_record.contentType);
    if ((type != tls::kHandshake || !tlsRecordStateAccepts(m_recordState, tls::kHandshake)) &&
        !admitRecord(type, kTlsNoHandshakeType, ep, sp, log)) {
        return false;
    }
    switch (m_record.contentType) {
        case tls::kChangeCipherSpec: {
            m_payload.clear();
            if (!getFragmentContent(ep, sp, m_payload, log)) {
                return false;
            }
            summary.ccsSeen = true;
            if (m_payload.getSize() != 1) {
                log.logError("Unexpected messages size when processing ChangeCipherSpec.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            if (m_partialHandshake.getSize() != 0) {
                // The keys would change in the middle of a handshake message.
                log.logError("ChangeCipherSpec inside a handshake message.");
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            // RFC 5246 7.1, RFC 8446 5: the one byte is 1.
            if (m_payload.firstByte() != 1) {
                log.logError("ChangeCipherSpec with a value other than 1.");
                log.logDataLong("ccsValue", m_payload.firstByte());
                (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
                return false;
            }
            m_ccsValue = m_payload.firstByte();
            if (log.m_verboseLogging) {
                log.logDataLong("ccsProtocolType", m_ccsValue);
            }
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
            return getFragmentContent(ep, sp, m_appDataSink != nullptr ? *m_appDataSink : m_appData,
                                      log);
        default:
            log.logError("Invalid TLS record type.");
            (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
            return false;
    }
}

bool TlsProtocol::processHandshakeRecord(TlsEndpoint& ep, SocketParams& sp, LogBase& log) {
    DataBuffer& work = m_handshakeWork;
    work.clear();
    // RFC 8446 5.1: a handshake message may not span a change of keys: the
    // rest of one begun under other keys is refused.
    bool headerAdmitted = false;
    if (m_partialHandshake.getSize() != 0) {
        if (m_partialEpoch != m_record.epoch) {
            return refuseAcrossKeys("A handshake message spans a change of keys.", ep, sp, log);
        }
        if (!work.appendDb(m_partialHandshake)) {
            return false;
        }
        m_partialHandshake.clear();
        headerAdmitted = m_partialAdmitted;
        m_partialAdmitted = false;
    }
    if (!getFragmentContent(ep, sp, work, log)) {
        return false;
    }
    const uint8_t* p = work.getData();
    const uint32_t size = work.getSize();
    uint32_t pos = 0;
    while (pos < size) {
        const uint32_t left = size - pos;
        if (left < 4) {
            if (log.m_verboseLogging) {
                log.logInfo("Partial handshake message. (1)");
            }
            m_partialEpoch = m_record.epoch;
            return m_partialHandshake.append(p + pos, left);
        }
        const uint8_t type = p[pos];
        const uint32_t mlen = (static_cast<uint32_t>(p[pos + 1]) << 16) |
                              (static_cast<uint32_t>(p[pos + 2]) << 8) | p[pos + 3];
        if (log.m_verboseLogging) {
            logHandshakeType("handshakeMessageType", type, log);
            log.logDataUint32("handshakeMessageLen", mlen);
            log.logDataUint32("nBytesLeft", left);
        }
        // A message is admitted (or refused) once its header is read, before
        // its body is gathered; a body too long for its type is not gathered.
        if (!headerAdmitted && !admitRecord(tls::kHandshake, type, ep, sp, log)) {
            return false;
        }
        headerAdmitted = false;
        if (mlen > tls::maxHandshakeBody(type)) {
            log.logError("Handshake message longer than allowed.");
            logHandshakeType("handshakeMessageType", type, log);
            log.logDataUint32("handshakeMessageLen", mlen);
            (void)sendFatalAlert(sp, tls::kIllegalParameter, ep, log);
            return false;
        }
        if (mlen > left - 4) {
            if (log.m_verboseLogging) {
                log.logInfo("Partial message. (2)");
            }
            m_partialEpoch = m_record.epoch;
            m_partialAdmitted = true;
            return m_partialHandshake.append(p + pos, left);
        }
        if (type == tls::kKeyUpdate && pos + 4 + mlen != size) {
            // RFC 8446 5.1: the keys change after a KeyUpdate, so nothing
            // of the record may follow it.
            log.logError("KeyUpdate not at the end of its record.");
            (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
            return false;
        }
        // A KeyUpdate belongs to no handshake's transcript.
        if (type != tls::kHelloRequest && type != tls::kKeyUpdate) {
            const uint32_t before = m_handshakeMessages.getSize();
            if (type == tls::kCertificateVerify) {
                m_lenBeforeCertVerify = before;
            } else if (type == tls::kFinished) {
                m_lenBeforeFinished = before;
            } else if (type == tls::kServerHello) {
                m_lenBeforeServerHello = before;
            }
            if (!m_handshakeMessages.append(p + pos, 4 + mlen)) {
                return false;
            }
        }
        m_parseAlert = 0;
        if (!processHandshakeMessage(type, p + pos + 4, mlen, ep, sp, log)) {
            if (m_parseAlert != 0) {
                // A message that does not parse: the peer learns why before
                // the connection closes.
                (void)sendFatalAlert(sp, m_parseAlert, ep, log);
                m_parseAlert = 0;
            }
            return false;
        }
        pos += 4 + mlen;
        if (pos < size && m_recordState != TlsRecordState::RecordLayerTest &&
            (!tlsRecordStateAccepts(m_recordState, tls::kHandshake) ||
             (tlsRecordEpochs(m_recordState, tls::kHandshake) & m_record.epoch) == 0)) {
            // The message read last changes the keys (a TLS 1.3 ServerHello,
            // a Finished): what follows it in its record would belong to the
            // next keys.
            return refuseAcrossKeys("Handshake bytes follow a change of keys in their record.", ep,
                                    sp, log);
        }
    }
    return true;
}

bool TlsProtocol::refuseAcrossKeys(const char* text, TlsEndpoint& ep, SocketParams& sp,
                                   LogBase& log) {
    log.logError(text);
    log.logData("tlsState", tlsRecordStateName(m_recordState));
    m_partialHandshake.clear();
    m_partialAdmitted = false;
    m_handshakeQueue.removeAllObjects();
    (void)sendFatalAlert(sp, tls::kUnexpectedMessage, ep, log);
    if (sp.m_connectFailReason == 0) {
        sp.m_connectFailReason = tls::kFailUnexpectedMessage;
    }
    return false;
}

namespace {

// The check of NewSessionTicket and EncryptedExtensions bodies: a 2-byte
// length that the rest of the body covers.
bool checkLengthPrefixed(const uint8_t* body, uint32_t len, const char* shortText,
                         const char* incompleteText, LogBase& log) {
    if (len < 2) {
        log.logError(shortText);
        return false;
    }
    if (loadBe16(body) > len - 2) {
        log.logError(incompleteText);
        return false;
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
            return checkLengthPrefixed(body, len, "Invalid NewSessionTicket handshake message.",
                                       "Incomplete NewSessionTicket handshake message.", log);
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
                    const bool done =
                        clientHandshake2(true, ep, *m_tlsSettings, timeoutMs, sp, log);
                    if (sp.m_progressMonitor != nullptr) {
                        sp.m_progressMonitor->progressNote("TlsRenegotiate", "finished");
                    }
                    m_renegotiating = false;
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
                m_handshakeMessages.clear();
                m_lenBeforeCertVerify = 0;
                m_lenBeforeFinished = 0;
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

bool TlsProtocol::admitRecord(uint8_t contentType, int32_t handshakeType, TlsEndpoint& ep,
                              SocketParams& sp, LogBase& log) {
    const TlsRecordRule* rule =
        tlsAdmitRecord(m_recordState, contentType, handshakeType, m_record.epoch);
    if (rule != nullptr) {
        if (rule->next != m_recordState) {
            setRecordState(rule->next, log);
        }
        return true;
    }
    log.logError("Record not allowed in the current TLS state.");
    log.logData("tlsState", tlsRecordStateName(m_recordState));
    log.logDataLong("recordEpoch", m_record.epoch);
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
    m_partialHandshake.clear();
    m_partialAdmitted = false;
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
