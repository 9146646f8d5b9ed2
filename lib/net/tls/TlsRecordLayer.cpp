// The TLS record layer's state: parameters of both directions, the record
// being read, handshake messages gathered from their records, and sealed
// records on their way out.

#include "net/tls/TlsRecordLayer.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "net/socket/SocketErrors.h"
#include "net/tls/TlsEndpoint.h"

namespace zavora {

namespace {

void releaseParams(TlsSecurityParams*& slot) {
    if (slot != nullptr) {
        slot->decRefCount();
        slot = nullptr;
    }
}

void installParams(TlsSecurityParams*& slot, TlsSecurityParams* params) {
    releaseParams(slot);
    slot = params;
    if (params != nullptr) {
        params->m_seqNum = 0;
    }
}

bool ensureParams(TlsSecurityParams*& slot) {
    if (slot == nullptr) {
        slot = TlsSecurityParams::createNew();
    }
    return slot != nullptr;
}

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

bool quietTimeout(const SocketParams& sp) { return !sp.m_logTimeouts && sp.hasOnlyTimeout(); }

}  // namespace

TlsRecordLayer::TlsRecordLayer() = default;

TlsRecordLayer::~TlsRecordLayer() { releaseAllParams(); }

// ==== Parameters ====

void TlsRecordLayer::newParams() {
    releaseAllParams();
    m_pendingRead = TlsSecurityParams::createNew();
    m_pendingWrite = TlsSecurityParams::createNew();
    m_currentRead = TlsSecurityParams::createNew();
    m_currentWrite = TlsSecurityParams::createNew();
}

void TlsRecordLayer::releaseAllParams() {
    releaseParams(m_pendingRead);
    releaseParams(m_pendingWrite);
    releaseParams(m_currentRead);
    releaseParams(m_currentWrite);
}

bool TlsRecordLayer::ensurePendingParams() {
    const bool read = ensureParams(m_pendingRead);
    return ensureParams(m_pendingWrite) && read;
}

bool TlsRecordLayer::ensureCurrentParams() {
    const bool read = ensureParams(m_currentRead);
    return ensureParams(m_currentWrite) && read;
}

bool TlsRecordLayer::paramsValid() const {
    bool ok = true;
    for (const TlsSecurityParams* p :
         {m_pendingRead, m_pendingWrite, m_currentRead, m_currentWrite}) {
        if (p != nullptr && !p->isValidParams()) {
            ok = false;
        }
    }
    return ok;
}

void TlsRecordLayer::installIncoming(TlsSecurityParams* params) {
    installParams(m_currentRead, params);
}

void TlsRecordLayer::installOutgoing(TlsSecurityParams* params) {
    installParams(m_currentWrite, params);
}

void TlsRecordLayer::promotePendingRead() {
    installIncoming(m_pendingRead);
    m_pendingRead = TlsSecurityParams::createNew();
}

void TlsRecordLayer::promotePendingWrite() {
    installOutgoing(m_pendingWrite);
    m_pendingWrite = TlsSecurityParams::createNew();
}

void TlsRecordLayer::replaceCurrentParams() {
    releaseParams(m_currentRead);
    m_currentRead = TlsSecurityParams::createNew();
    releaseParams(m_currentWrite);
    m_currentWrite = TlsSecurityParams::createNew();
}

void TlsRecordLayer::markCurrentEpoch(uint8_t epoch, bool activeOnly) {
    for (TlsSecurityParams* p : {m_currentRead, m_currentWrite}) {
        if (p != nullptr && (!activeOnly || p->m_cipherActive)) {
            p->m_epoch = epoch;
        }
    }
}

// ==== Reading ====

TlsRecordRead TlsRecordLayer::readRecord(TlsSecurityParams& in, bool tls13, bool ssl2Possible,
                                         TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                         uint8_t& alert, LogBase& log) {
    alert = 0;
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
        const uint32_t first = haveHeader < 2 && ssl2Possible ? 2 : tls::kRecordHeaderLen;
        bool headerOk = ep.receiveUpTo(first - haveHeader, in.m_headerBuf, timeoutMs, sp, log, got);
        if (headerOk && first == 2 && in.m_headerBuf.getSize() == 2) {
            const uint8_t* h2 = in.m_headerBuf.getData();
            if ((h2[0] & 0x80) != 0 && (((h2[0] & 0x7F) << 8) | h2[1]) < 3) {
                in.m_headerBuf.clear();
                log.logError("SSL 2.0 ClientHello too short.");
                alert = tls::kDecodeError;
                return TlsRecordRead::Ssl2Refused;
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
            return TlsRecordRead::Failed;
        }
    }
    const uint8_t* h = in.m_headerBuf.getData();
    if ((h[0] & 0x80) != 0 && h[2] == 1) {
        return TlsRecordRead::Ssl2Hello;
    }
    m_record.contentType = h[0];
    m_record.majorVersion = h[1];
    m_record.minorVersion = h[2];
    // RFC 5246 6.2.1: the length is all 16 bits; one past what the
    // protection in force allows is refused below, unread.
    const uint32_t len = loadBe16(h + 3);
    // Logged by the read that completed the header, once per record.
    const bool headerIsNew = haveHeader < tls::kRecordHeaderLen;
    if (log.m_verboseLogging && h[0] != tls::kApplicationData && headerIsNew) {
        logRecordHeader(h[0], h[1], h[2], len, log);
    }
    // RFC 5246 6.2.1 and 6.2.3, RFC 8446 5.1 and 5.2: a fragment longer than
    // the protection in force allows is refused before it is read.
    const uint32_t maxLen = !in.m_cipherActive ? tls::kMaxFragment
                            : tls13            ? tls::kMaxCiphertext13
                                               : tls::kMaxCiphertext12;
    if (len > maxLen) {
        in.m_headerBuf.clear();
        return refuseOverflow(len, maxLen, alert, log);
    }
    if (tls13 && in.m_cipherActive && h[0] != tls::kApplicationData &&
        h[0] != tls::kChangeCipherSpec) {
        // RFC 8446 5 and 5.2: under TLS 1.3 keys every record is
        // application_data outside, but the compatibility ChangeCipherSpec;
        // another type (a plaintext alert or handshake record among them) is
        // an unexpected record type, refused before anything of it is read
        // or decrypted.
        log.logError("TLS 1.3 record of another outer type than application_data under keys.");
        log.logDataUint32("recordContentType", h[0]);
        in.m_headerBuf.clear();
        m_record.clear();
        alert = tls::kUnexpectedMessage;
        return TlsRecordRead::Failed;
    }
    if (len != 0) {
        // The part of the body an earlier read took (rarely any: the body is
        // read straight into the record otherwise).
        if (in.m_bodyBuf.getSize() != 0) {
            if (!m_record.fragment.appendDb(in.m_bodyBuf)) {
                return TlsRecordRead::Failed;
            }
            in.m_bodyBuf.clear();
        }
        got = 0;
        const uint32_t have = m_record.fragment.getSize();
        const bool bodyOk =
            have >= len || ep.receiveUpTo(len - have, m_record.fragment, timeoutMs, sp, log, got);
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
            return TlsRecordRead::Failed;
        }
    }
    in.m_headerBuf.clear();
    if (tls13 && m_record.contentType == tls::kChangeCipherSpec) {
        // RFC 8446 5: a ChangeCipherSpec is never protected and is no record
        // of the protected stream.
        return TlsRecordRead::Record;
    }
    if (!in.openRecord(m_record, tls13, alert, log)) {
        return TlsRecordRead::Failed;
    }
    in.incrementSeqNum();
    // The epoch of the keys it was read with (a TLS 1.3 ChangeCipherSpec,
    // never protected, returned above as plain).
    m_record.epoch = in.m_epoch;
    // The plaintext (after a CBC record's explicit IV) is held to 2^14 bytes.
    const uint32_t plainLen = m_record.fragment.getSize() - explicitIvLen(in);
    if (plainLen > tls::kMaxFragment) {
        return refuseOverflow(plainLen, tls::kMaxFragment, alert, log);
    }
    return TlsRecordRead::Record;
}

TlsRecordRead TlsRecordLayer::refuseOverflow(uint32_t len, uint32_t maxLen, uint8_t& alert,
                                             LogBase& log) {
    log.logError("TLS record too long.");
    log.logDataUint32("recordLen", len);
    log.logDataUint32("maxRecordLen", maxLen);
    m_record.clear();
    alert = tls::kRecordOverflow;
    return TlsRecordRead::Failed;
}

namespace {

bool refuseShortRecord(uint8_t& alert, LogBase& log) {
    log.logError("Received ecrypted TLS record smaller than the record IV len.");
    alert = tls::kIllegalParameter;
    return false;
}

}  // namespace

uint32_t TlsRecordLayer::explicitIvLen(const TlsSecurityParams& in) const {
    const uint32_t skip = payloadSkip(m_record, &in);
    const uint32_t n = m_record.fragment.getSize();
    return skip < n ? skip : n;
}

bool TlsRecordLayer::takeFragmentContent(DataBuffer& out, uint8_t& alert, LogBase& log) {
    alert = 0;
    DataBuffer& f = m_record.fragment;
    const uint32_t skip = payloadSkip(m_record, m_currentRead);
    if (skip != 0) {
        if (f.getSize() < skip) {
            return refuseShortRecord(alert, log);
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

bool TlsRecordLayer::copyShortPayload(uint8_t* out, uint32_t cap, uint32_t& len, uint8_t& alert,
                                      LogBase& log) {
    alert = 0;
    len = 0;
    const DataBuffer& f = m_record.fragment;
    const uint32_t skip = payloadSkip(m_record, m_currentRead);
    if (f.getSize() < skip) {
        return refuseShortRecord(alert, log);
    }
    len = f.getSize() - skip;
    if (len != 0) {
        std::memcpy(out, f.getData() + skip, len < cap ? len : cap);
    }
    return true;
}

// ==== Reassembly ====

bool TlsRecordLayer::takeHandshakeRecord(bool& acrossKeys, uint8_t& alert, LogBase& log) {
    acrossKeys = false;
    alert = 0;
    if (hasPartialHandshake() && m_handshakeEpoch != m_record.epoch) {
        acrossKeys = true;
        return false;
    }
    if (m_handshakePos != 0) {
        // Left by a caller that stopped before the held bytes (a refusal).
        m_handshakeBytes.removeHead(m_handshakePos);
        m_handshakePos = 0;
    }
    m_handshakeEpoch = m_record.epoch;
    return takeFragmentContent(m_handshakeBytes, alert, log);
}

TlsHandshakeNext TlsRecordLayer::nextHandshakeMessage(TlsHandshakeMsg& out) {
    const uint32_t size = m_handshakeBytes.getSize();
    const uint32_t left = size - m_handshakePos;
    const uint8_t* p = m_handshakeBytes.getData() + m_handshakePos;
    out = TlsHandshakeMsg();
    out.held = left;
    out.epoch = m_handshakeEpoch;
    if (left >= 4) {
        out.type = p[0];
        out.bodyLen = (static_cast<uint32_t>(p[1]) << 16) | loadBe16(p + 2);
        if (out.bodyLen <= left - 4) {
            out.bytes = p;
            m_handshakePos += 4 + out.bodyLen;
            out.endsRecord = m_handshakePos == size;
            return TlsHandshakeNext::Message;
        }
    }
    // Only the start of a message is left: it is kept alone, for the next
    // record to join.
    if (m_handshakePos != 0) {
        m_handshakeBytes.removeHead(m_handshakePos);
        m_handshakePos = 0;
    }
    return left >= 4 ? TlsHandshakeNext::Partial : TlsHandshakeNext::None;
}

// ==== Records that move nothing on ====

namespace {

// Not a record that moves nothing on in this row (see TlsIdleRecord).
constexpr uint16_t kNotIdle = 0xFFFF;

// How many records that move nothing on a peer may send in a row, in one
// phase and version, by kind (TlsIdleRecord: warning alerts, empty data,
// empty handshake, empty alert, TLS 1.3 compatibility ChangeCipherSpec);
// one more is refused. During a handshake warning alerts and empty records
// count together; once it has completed, apart.
struct TlsIdleRule {
    uint16_t bound[5];
    bool warningsWithEmpty;
};
static_assert(static_cast<uint32_t>(TlsIdleRecord::CompatCcs) == 4);

// [established][tls13]. Four warning alerts or empty records in a row
// during a handshake, and four warnings after it, as OpenSSL takes as a
// peer (it refuses the fifth); 32 empty application-data records after the
// handshake (a sender may use them to pad or to split its data) and 32
// TLS 1.3 compatibility ChangeCipherSpec records, as OpenSSL takes. RFC 8446
// 5.1 and 5.4: a TLS 1.3 handshake or alert record is never empty.
constexpr TlsIdleRule kIdleRules[2][2] = {
    {
        {{4, 4, 4, kNotIdle, kNotIdle}, true},  // handshake, up to TLS 1.2
        {{4, 4, 0, 0, 32}, true},               // handshake, TLS 1.3
    },
    {
        {{4, 32, 32, kNotIdle, kNotIdle}, false},  // established, up to TLS 1.2
        {{4, 32, 0, 0, 32}, false},                // established, TLS 1.3
    },
};

const TlsIdleRule& idleRule(bool established, bool tls13) {
    return kIdleRules[established ? 1 : 0][tls13 ? 1 : 0];
}

// The count a kind adds to: warnings (with empty records where the row
// counts them together), empty records, compatibility ChangeCipherSpecs.
uint32_t idleSlot(TlsIdleRecord kind, const TlsIdleRule& rule) {
    switch (kind) {
        case TlsIdleRecord::WarningAlert:
            return 0;
        case TlsIdleRecord::CompatCcs:
            return 2;
        default:
            return rule.warningsWithEmpty ? 0 : 1;
    }
}

}  // namespace

bool TlsRecordLayer::takeIdleRecord(TlsIdleRecord kind, bool established, bool tls13,
                                    const char*& refusal) {
    refusal = nullptr;
    const TlsIdleRule& rule = idleRule(established, tls13);
    const uint16_t bound = rule.bound[static_cast<uint32_t>(kind)];
    if (bound == kNotIdle) {
        return true;
    }
    uint32_t& count = m_idleCounts[idleSlot(kind, rule)];
    ++count;
    if (count <= bound) {
        return true;
    }
    if (kind == TlsIdleRecord::EmptyHandshake && bound == 0) {
        refusal = "Empty TLS 1.3 handshake record.";
    } else if (kind == TlsIdleRecord::EmptyAlert && bound == 0) {
        refusal = "Empty TLS 1.3 alert record.";
    } else if (kind == TlsIdleRecord::CompatCcs) {
        refusal = "Too many ChangeCipherSpec records during the TLS 1.3 handshake.";
    } else if (rule.warningsWithEmpty) {
        refusal = "Too many warning alerts or empty records during the handshake.";
    } else if (kind == TlsIdleRecord::WarningAlert) {
        refusal = "Too many warning alerts in a row.";
    } else {
        refusal = "Too many empty records in a row.";
    }
    return false;
}

uint32_t TlsRecordLayer::idleCount(TlsIdleRecord kind, bool established, bool tls13) const {
    return m_idleCounts[idleSlot(kind, idleRule(established, tls13))];
}

// ==== Writing ====

bool TlsRecordLayer::writeSealed(const DataBuffer& wire, TlsEndpoint& ep, uint32_t timeoutMs,
                                 SocketParams& sp, uint32_t& sent, LogBase& log) {
    const uint32_t size = wire.getSize();
    sent = 0;
    // The socket's own receive-while-sending would take TLS records off the
    // wire as if they were the receiver's data; the record layer hands over
    // decrypted data itself (sendAppDataRecords).
    SocketDataReceiver* handler = sp.m_incomingDataHandler;
    sp.m_incomingDataHandler = nullptr;
    ++m_socketWrites;
    (void)ep.sendBytes(wire, timeoutMs, sent, log, sp);
    sp.m_incomingDataHandler = handler;
    if (sent == 0) {
        log.logError("Failed to send TLS message.");
        return false;
    }
    if (sent < size) {
        log.logDataUint32("tlsRecSize", size);
        log.logDataUint32("numBytesSent", sent);
        log.logDataUint32("idleTimeoutMs", timeoutMs);
        log.logError("Failed to send entire TLS message.");
        return false;
    }
    return true;
}

bool TlsRecordLayer::sealAndWrite(TlsSecurityParams& out, const uint8_t* data, uint32_t len,
                                  uint8_t type, uint8_t major, uint8_t minor, TlsEndpoint& ep,
                                  uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    bool ok = false;
    CritSecExitor sendLock(&m_sendLock);
    // A key update may have replaced the parameters since the caller
    // pinned them: the record goes out under the newest.
    TlsSecurityParams& seal = *out.latestSuccessor();
    if (seal.sealRecord(type, major, minor, data, len, log)) {
        if (m_flightOpen) {
            // Kept for the flight's one write; an alert ends the flight
            // there and then, behind the records sealed before it.
            ok = m_flightOut.appendExact(seal.m_outRecord.getData(), seal.m_outRecord.getSize());
            if (ok) {
                seal.incrementSeqNum();
            }
            if (ok && type == tls::kAlert) {
                m_flightOpen = false;
                uint32_t sent = 0;
                ok = writeSealed(m_flightOut, ep, timeoutMs, sp, sent, log);
                m_flightOut.clear();
            }
        } else {
            // The sequence number counts a record the peer may have
            // received, even in part.
            uint32_t sent = 0;
            ok = writeSealed(seal.m_outRecord, ep, timeoutMs, sp, sent, log);
            if (sent != 0) {
                seal.incrementSeqNum();
            }
        }
        seal.m_outRecord.clear();
    }
    return ok;
}

void TlsRecordLayer::beginFlight() {
    if (!m_flightOpen) {
        m_flightOpen = true;
        m_flightOut.clear();
    }
}

bool TlsRecordLayer::endFlight(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                               LogBase& log) {
    CritSecExitor sendLock(&m_sendLock);
    const bool wasOpen = m_flightOpen;
    m_flightOpen = false;
    if (!wasOpen || m_flightOut.getSize() == 0) {
        return true;
    }
    uint32_t sent = 0;
    const bool ok = writeSealed(m_flightOut, ep, timeoutMs, sp, sent, log);
    m_flightOut.clear();
    return ok;
}

void TlsRecordLayer::resetConnection() {
    m_ccsValue = 0;
    dropPartialHandshake();
    clearIdleRecords();
    m_flightOpen = false;
    m_flightOut.clear();
}

}  // namespace zavora
