/*
 * Keeps the outcome of a socket operation as independent flags that several layers may raise, then
 * answers questions about them and writes them to the log. Flags stay raised until initFlags runs,
 * so a skipped call lets an old timeout or closure count against the next operation.
 */
#include "core/io/SocketParams.h"

#include "core/log/LogBase.h"

namespace zavora {

SocketParams::SocketParams(ProgressMonitor* pm) : _zvIoParams(pm) { m_isSocketParams = true; }

SocketParams::~SocketParams() = default;

// A blocked send, an SSH channel EOF or close and a TLS close_notify don't count here; callers
// test those separately, as rumReceiveUntilMatchDb does with isSshChannelEof.
bool SocketParams::hasAnyError() const {
    return m_timedOut || m_aborted || m_fatalError || m_connectionClosed || m_otherError;
}

// Settings, the TLS session pointer and the proxy reply and target survive this.
void SocketParams::initFlags() {
    m_timedOut = false;
    m_aborted = false;
    m_fatalError = false;
    m_connectionClosed = false;
    m_sendWouldBlock = false;
    m_sshChannelClosed = false;
    m_sshChannelEof = false;
    m_receivedCloseNotify = false;
    m_resultCode = 0;
    m_connectFailReason = 0;
    m_otherError = false;
}

bool SocketParams::hasNonTimeoutError() const {
    return m_aborted || m_fatalError || m_connectionClosed || m_otherError;
}

// A timeout together with a closed connection answers false.
bool SocketParams::hasOnlyTimeout() const { return m_timedOut && !hasNonTimeoutError(); }

// The tests are independent, so one call can log several lines, or none.
void SocketParams::logSocketResults(const char* contextName, LogBase& log) const {
    if (m_timedOut && m_logTimeouts) {
        log.logData(contextName, "Socket operation timeout.");
    }
    if (m_aborted) {
        log.logData(contextName, "Socket operation aborted by application.");
    }
    if (m_connectionClosed) {
        log.logData(contextName, "Socket connection closed.");
    }
    if (m_fatalError) {
        log.logData(contextName, "Socket fatal error.");
    }
    if (m_sshChannelEof) {
        log.logData(contextName, "SSH channel EOF.");
    }
    if (m_sshChannelClosed) {
        log.logData(contextName, "SSH channel closed.");
    }
    if (m_sendWouldBlock) {
        log.logData(contextName, "Socket send would block on poll.");
    }
}

}  // namespace zavora
