// The record layer, writing side: data split into records, each protected
// and written with the engine's lock left for the write.

#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

// The caller must hold the engine's lock when leaveLock is true. It is given up only around
// sealAndWrite and taken again whether or not the write succeeds, so the caller's CritSecExitor
// still finds it held. Other threads may change the engine's state meanwhile: anything read from
// m_records before this call may be stale after it, and out must be kept alive by the caller.
bool TlsProtocol::writeRecord(TlsSecurityParams& out, const uint8_t* data, uint32_t len,
                              uint8_t type, uint8_t major, uint8_t minor, bool leaveLock,
                              TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (leaveLock) {
        leaveCriticalSection();
    }
    const bool ok =
        m_records.sealAndWrite(out, data, len, type, major, minor, ep, timeoutMs, sp, log);
    if (leaveLock) {
        enterCriticalSection();
    }
    return ok;
}

void TlsProtocol::beginFlight() {
    CritSecExitor lock(this);
    m_records.beginFlight();
}

// Unlike a record written through writeRecord with leaveLock, this call keeps the engine's lock
// until m_records.endFlight returns.
bool TlsProtocol::endFlight(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    return m_records.endFlight(ep, raiseShortTimeout(timeoutMs), sp, log);
}

// data goes down as one piece, with no split at kMaxFragment as in sendRecords, and under the
// parameters the caller chose instead of the current ones. The lock is left during the write, so
// the caller must hold its own reference to out.
bool TlsProtocol::sendTlsMessage(TlsSecurityParams& out, const uint8_t* data, uint32_t len,
                                 uint8_t type, uint8_t major, uint8_t minor, TlsEndpoint& ep,
                                 uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    return writeRecord(out, data, len, type, major, minor, true, ep, timeoutMs, sp, log);
}

uint8_t TlsProtocol::outgoingMajor() const {
    return m_negotiatedMajor == 0 ? 3 : static_cast<uint8_t>(m_negotiatedMajor);
}

// The test is on the major because a minor of 0 is a real value (SSL 3.0 is 3, 0). Until a version
// is negotiated, records go out as 3, kTls10.
uint8_t TlsProtocol::outgoingMinor() const {
    return m_negotiatedMajor == 0 ? tls::kTls10 : static_cast<uint8_t>(m_negotiatedMinor);
}

// Needs the engine's lock held. If kMaxFragment is 16384, 40000 bytes leave as records of 16384,
// 16384 and 7232. A len of 0 writes nothing and succeeds; a failure part way leaves the earlier
// records already sent.
bool TlsProtocol::sendRecords(const uint8_t* data, uint32_t len, uint8_t type, uint8_t major,
                              uint8_t minor, TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log) {
    uint32_t off = 0;
    while (off < len) {
        const uint32_t n = len - off < tls::kMaxFragment ? len - off : tls::kMaxFragment;
        // Looked up again for each record, since writeRecord leaves the lock and another thread
        // may have replaced the parameters, for instance by a key update.
        if (m_records.currentWrite() == nullptr) {
            log.logError("No current output security params.");
            return false;
        }
        // The pin keeps the parameters alive while the lock is left, even if they stop being the
        // current ones.
        RefPin<TlsSecurityParams> w(m_records.currentWrite());
        if (!writeRecord(*w, data + off, n, type, major, minor, true, ep, timeoutMs, sp, log)) {
            return false;
        }
        off += n;
    }
    return true;
}

bool TlsProtocol::sendApplicationData(const uint8_t* data, uint32_t len, TlsEndpoint& ep,
                                      uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    return sendAppDataRecords(data, len, ep, timeoutMs, sp, log);
}

// Needs the engine's lock held, as sendApplicationData does. Missing write parameters fail even an
// empty send; after that, null data is accepted only with a len of 0.
bool TlsProtocol::sendAppDataRecords(const uint8_t* data, uint32_t len, TlsEndpoint& ep,
                                     uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    const char* noParams = "No current output security params for sending application data.";
    if (m_records.currentWrite() == nullptr) {
        log.logError(noParams);
        return false;
    }
    if (data == nullptr) {
        return len == 0;
    }
    const uint8_t major = outgoingMajor();
    const uint8_t minor = outgoingMinor();
    uint32_t off = 0;
    while (off < len) {
        const uint32_t n = len - off < tls::kMaxFragment ? len - off : tls::kMaxFragment;
        if (m_records.currentWrite() == nullptr) {
            log.logError(noParams);
            return false;
        }
        {
            // The inner block ends the pin before the receive below, so replaced parameters are
            // not held through it.
            RefPin<TlsSecurityParams> w(m_records.currentWrite());
            if (!writeRecord(*w, data + off, n, tls::kApplicationData, major, minor, true, ep,
                             timeoutMs, sp, log)) {
                return false;
            }
        }
        off += n;
        // Nothing is polled after the last record: a send of three records looks for incoming data
        // at most twice.
        if (off >= len || sp.m_incomingDataHandler == nullptr || !ep.waitForData(sp, log)) {
            continue;
        }
        // The peer answers while we send: its data goes to the receiver now,
        // so that neither side waits for the other to read.
        m_sendScratch.clear();
        bool renegotiated = false;
        const bool got = receiveApplicationData(ep, m_sendScratch, 10, true, renegotiated, sp, log);
        // Tested before got, so a close-notify ends the send whatever the receive returned.
        if (m_peerCloseNotify) {
            log.logError("Aborting the TLS send because the peer sent the TLS close-notify alert.");
            return false;
        }
        // A receive that merely timed out is no failure: the bytes that were waiting need not have
        // completed a record of application data, and the send goes on.
        if (!got && !sp.hasOnlyTimeout()) {
            log.logError("Failed to receive TLS application data while sending.");
            return false;
        }
        if (m_sendScratch.getSize() != 0) {
            // Only abort stops the send; the handler's return value is ignored. The scratch buffer
            // is emptied before abort is tested, so delivered bytes stay behind on neither path.
            bool abort = false;
            (void)sp.m_incomingDataHandler->onDataReceived(m_sendScratch.getData(),
                                                           m_sendScratch.getSize(), abort, sp, log);
            m_sendScratch.clear();
            if (abort) {
                log.logError("Aborting the TLS send..");
                return false;
            }
        }
    }
    return true;
}

// The buffer is cut at kMaxFragment without regard to message boundaries, which TLS permits for
// handshake messages. The version comes from the caller, as a handshake may still be settling it.
bool TlsProtocol::sendHandshakeMessages(const DataBuffer& messages, uint32_t major, int32_t minor,
                                        TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                        LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendHandshakeMessages");
    if (!m_records.ensureCurrentParams()) {
        log.logError("No current output security params.");
        return false;
    }
    return sendRecords(messages.getData(), messages.getSize(), tls::kHandshake,
                       static_cast<uint8_t>(major), static_cast<uint8_t>(minor), ep,
                       raiseShortTimeout(timeoutMs), sp, log);
}

bool TlsProtocol::sendTls13KeyUpdate(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                     LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendKeyUpdate", log.m_verboseLogging);
    // Cleared before anything is sent, so a failure below does not leave the reply due.
    m_keyUpdateReplyDue = false;
    if (m_records.currentWrite() == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    // Type, 3-byte length, update_not_requested.
    const uint8_t msg[5] = {tls::kKeyUpdate, 0, 0, 1, 0};
    // The send lock is held from the KeyUpdate until the new keys are in
    // force: a record another thread is sealing meanwhile leaves before it.
    CritSecExitor sendLock(&m_records.sendLock());
    // Pinned before the update because w must still name the former parameters when their
    // successor is set.
    RefPin<TlsSecurityParams> w(m_records.currentWrite());
    // leaveLock is false: the engine's lock stays held from this write until the keys have
    // changed.
    if (!writeRecord(*w, msg, sizeof msg, tls::kHandshake, 3, tls::kTls13, false, ep,
                     raiseShortTimeout(timeoutMs), sp, log)) {
        log.logError("Failed to send KeyUpdate.");
        return false;
    }
    // Must follow the write, as the peer reads the KeyUpdate itself under the former keys. A
    // failure here comes after the peer was told to switch, so sending cannot go on with those
    // keys.
    if (!tls13UpdateTrafficKeys(true, log)) {
        return false;
    }
    // A sender that pinned the former parameters before this update seals
    // with the new ones (writeRecord).
    w->setSuccessor(m_records.currentWrite());
    return true;
}

bool TlsProtocol::sendChangeCipherSpec(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor lock(this);
    if (m_records.currentWrite() == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    const uint8_t one = 1;
    // The message goes out under the parameters still in force; in TLS, new ones apply only to
    // what follows it.
    RefPin<TlsSecurityParams> w(m_records.currentWrite());
    return writeRecord(*w, &one, 1, tls::kChangeCipherSpec, outgoingMajor(), outgoingMinor(), false,
                       ep, raiseShortTimeout(timeoutMs), sp, log);
}

}  // namespace zavora
