// The TLS record layer's state: parameters of both directions, the record
// being read, handshake reassembly, and sealed records on their way out.

#include "net/tls/TlsRecordLayer.h"

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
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

uint32_t TlsRecordLayer::explicitIvLen(const TlsSecurityParams& in) const {
    const TlsCipherSuiteInfo& s = in.m_suite;
    if (!m_record.decrypted || m_record.majorVersion != 3 || m_record.minorVersion < tls::kTls11 ||
        s.recordIvLen == 0 || s.cipherMode == tls::kModeGcm ||
        s.cipherMode == tls::kModeChaChaPoly) {
        return 0;
    }
    const uint32_t n = m_record.fragment.getSize();
    return s.recordIvLen < n ? s.recordIvLen : n;
}

bool TlsRecordLayer::takeFragmentContent(DataBuffer& out, uint8_t& alert, LogBase& log) {
    alert = 0;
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
            alert = tls::kIllegalParameter;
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

// ==== Reassembly ====

bool TlsRecordLayer::beginHandshakeBytes(uint8_t epoch, bool& headerAdmitted, bool& acrossKeys) {
    m_handshakeWork.clear();
    headerAdmitted = false;
    acrossKeys = false;
    if (m_partialHandshake.getSize() == 0) {
        return true;
    }
    if (m_partialEpoch != epoch) {
        acrossKeys = true;
        return false;
    }
    if (!m_handshakeWork.appendDb(m_partialHandshake)) {
        return false;
    }
    m_partialHandshake.clear();
    headerAdmitted = m_partialAdmitted;
    m_partialAdmitted = false;
    return true;
}

bool TlsRecordLayer::holdPartialHandshake(const uint8_t* data, uint32_t len, uint8_t epoch,
                                          bool admitted) {
    m_partialEpoch = epoch;
    m_partialAdmitted = admitted;
    return m_partialHandshake.append(data, len);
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
    m_flightOpen = false;
    m_flightOut.clear();
}

}  // namespace zavora
