// Alerts and closure: received alerts, warning and fatal alerts sent, and
// close_notify in both directions (RFC 5246 7.2, RFC 8446 6).

#include "core/base/CritSecExitor.h"
#include "core/base/RefPin.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

namespace {

// The longest wait of a close after an alert.
constexpr uint32_t kAlertCloseMs = 300;

}  // namespace

void TlsProtocol::logAlert(int32_t level, int32_t descrip, LogBase& log) {
    if (descrip == tls::kCloseNotify && !log.m_verboseLogging) {
        return;
    }
    LogContextExitor ctx(log, "TlsAlert");
    if (level == tls::kAlertWarning) {
        log.logData("level", "warning");
    } else if (level == tls::kAlertFatal) {
        log.logData("level", "fatal");
    } else {
        log.logDataLong("level", level);
    }
    const char* name = descrip >= 0 ? tlsAlertName(static_cast<uint32_t>(descrip)) : nullptr;
    if (name != nullptr) {
        log.logData("descrip", name);
    } else {
        log.logDataLong("descrip", descrip);
    }
}

bool TlsProtocol::processAlert(TlsEndpoint& ep, SocketParams& sp, TlsIncomingSummary& summary,
                               LogBase& log) {
    LogContextExitor ctx(log, "processAlert");
    uint8_t body[2] = {0, 0};
    uint32_t len = 0;
    if (!readShortPayload(ep, sp, body, sizeof body, len, log)) {
        return false;
    }
    if (len < 2) {
        log.logError("Alert record is too short.");
        (void)sendFatalAlert(sp, tls::kDecodeError, ep, log);
        return false;
    }
    const uint8_t level = body[0];
    const uint8_t descrip = body[1];
    m_lastAlertLevel = level;
    m_lastAlertDescrip = descrip;
    logAlert(level, descrip, log);
    if (descrip == tls::kCloseNotify) {
        m_peerCloseNotify = true;
        sp.m_receivedCloseNotify = true;
        summary.closeNotify = true;
    }
    bool fatal = level == tls::kAlertFatal;
    if (!fatal && negotiatedTls13() && descrip != tls::kCloseNotify &&
        descrip != tls::kUserCanceled) {
        // RFC 8446 6: in TLS 1.3 every alert but close_notify and
        // user_canceled is an error alert, whatever level it says.
        log.logError("TLS 1.3 alert of warning level taken as an error alert.");
        fatal = true;
    }
    if (fatal) {
        endSessionByFatalAlert();
        if (ep.isConnected(log)) {
            log.logInfo("Closing connection in response to fatal SSL/TLS alert.");
        }
        ep.closeConnection(kAlertCloseMs, sp.m_progressMonitor, log, false);
        // Nothing more is decrypted or encrypted with the keys of this
        // connection.
        m_records.replaceCurrentParams();
        summary.fatalAlert = true;
        return true;
    }
    summary.warningAlert = true;
    // CVE-2016-8610: a warning costs the peer nothing and moves nothing on,
    // during the handshake or after it; a run of them is bounded.
    return descrip == tls::kCloseNotify || takeIdleRecord(TlsIdleRecord::WarningAlert, ep, sp, log);
}

void TlsProtocol::endSessionByFatalAlert() {
    CritSecExitor lock(this);
    // RFC 5246 7.2.2: the session of a connection ended by a fatal alert
    // MUST NOT be resumed; its remembered copies share the mark.
    if (m_sessionMark.get() != nullptr) {
        m_sessionMark->markEnded();
    }
}

bool TlsProtocol::sendAlert(uint8_t level, uint8_t descrip, TlsEndpoint& ep, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendAlert");
    if (log.m_verboseLogging) {
        logAlert(level, descrip, log);
    }
    if (m_records.currentWrite() == nullptr) {
        log.logError("No current output security params.");
        return false;
    }
    const uint8_t body[2] = {level, descrip};
    RefPin<TlsSecurityParams> w(m_records.currentWrite());
    return writeRecord(*w, body, 2, tls::kAlert, outgoingMajor(), outgoingMinor(), true, ep,
                       raiseShortTimeout(timeoutMs), sp, log);
}

bool TlsProtocol::sendFatalAlert(SocketParams& sp, uint8_t descrip, TlsEndpoint& ep, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendFatalAlert");
    ep.setTcpNoDelay(true, log);
    m_closingAlertSent = true;
    endSessionByFatalAlert();
    const bool ok = sendAlert(tls::kAlertFatal, descrip, ep, kAlertCloseMs, sp, log);
    if (ep.isConnected(log)) {
        log.logInfo("Closing connection after sending fatal TLS alert.");
    }
    ep.closeConnection(kAlertCloseMs, sp.m_progressMonitor, log, false);
    return ok;
}

bool TlsProtocol::sendCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                  LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendCloseNotify");
    ep.setTcpNoDelay(true, log);
    m_closingAlertSent = true;
    return sendAlert(tls::kAlertWarning, tls::kCloseNotify, ep, timeoutMs, sp, log);
}

bool TlsProtocol::answerCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                    LogBase& log) {
    CritSecExitor lock(this);
    if (!m_peerCloseNotify || m_closingAlertSent) {
        return true;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Answering the peer's close notify...");
    }
    // The peer may be gone already: a failed answer is no error of the
    // close, and its send leaves the caller's result flags as they are.
    SocketParams own(sp.m_progressMonitor);
    LogNull quiet;
    const bool ok = sendCloseNotify(ep, timeoutMs, own, quiet);
    if (!ok && log.m_verboseLogging) {
        log.logInfo("Could not answer the peer's close notify.");
    }
    return ok;
}

bool TlsProtocol::readCloseNotify(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                  LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "readCloseNotify");
    // A close_notify already read (by a receive of application data) is
    // not waited for again.
    if (m_peerCloseNotify) {
        return true;
    }
    // One deadline for the whole wait: a peer that keeps sending records
    // must not hold the close open past timeoutMs (0 keeps the wait per
    // read).
    const uint32_t start = os::getTickCount();
    for (;;) {
        uint32_t waitMs = timeoutMs;
        if (timeoutMs != 0) {
            const uint32_t spent = os::getTickCount() - start;
            if (spent >= timeoutMs) {
                log.logError("Timed out waiting for the TLS close-notify.");
                return false;
            }
            waitMs = timeoutMs - spent;
        }
        TlsIncomingSummary summary;
        // Taken once more, the lock stays held during the read: the close
        // runs on its own.
        if (!readIncomingMessages(false, ep, waitMs, sp, summary, log)) {
            log.logError("Failed to read TLS close-notify");
            return false;
        }
        if (summary.closeNotify) {
            return true;
        }
    }
}

}  // namespace zavora
