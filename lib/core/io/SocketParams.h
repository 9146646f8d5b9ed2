#pragma once
// Per-call parameter and result bundle of the network operations.

#include <cstdint>

#include "core/io/zvIoParams.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class SocketDataReceiver;
class TlsSessionInfo;

// The parameters a public network method creates on its stack and passes to
// the connection object, the socket, the TLS engine, the SSH transport and the
// proxy code. On top of the stream parameters it carries the result flags of
// the last socket operation (cleared by initFlags before each one), values the
// connecting code leaves for its caller, and their rendering into the log.
//
// Used by the thread running the call only.
class SocketParams : public _zvIoParams {
public:
    // The library-wide default send-buffer size of a call and of a new socket.
    static constexpr uint32_t kDefaultSendSize = 262144;
    // connectFailReason: the HTTP proxy answered with an error response
    // (kept in m_proxyResponse).
    static constexpr uint32_t kConnectFailProxyHttpError = 50;

    explicit SocketParams(ProgressMonitor* pm);
    ~SocketParams() override;

    bool isSshChannelEof() const override { return m_sshChannelEof; }
    // Timed out, aborted, fatal error, connection closed or another error.
    bool hasAnyError() const override;
    bool isAborted(LogBase&) override { return m_aborted; }
    bool isTimedOut() const override { return m_timedOut; }
    void setConnectionClosed() override { m_connectionClosed = true; }
    void setTimedOut() override { m_timedOut = true; }

    // Clears the eight result flags, the result code, the connect-failure
    // reason and the other-error flag (before each socket operation).
    void initFlags();
    // Aborted, fatal error, connection closed or another error.
    bool hasNonTimeoutError() const;
    // Timed out and none of the errors above.
    bool hasOnlyTimeout() const;
    // For each raised flag, a named value `contextName` = its message, in the
    // order: timeout (only when m_logTimeouts), aborted, closed, fatal,
    // SSH channel EOF, SSH channel closed, send would block.
    void logSocketResults(const char* contextName, LogBase& log) const;

    // When 1 and a handler is set, the send loop first hands readable
    // incoming data to the handler.
    uint32_t m_drainMode = 1;
    // Consumes data that arrives while sending (not owned).
    SocketDataReceiver* m_incomingDataHandler = nullptr;
    bool m_timedOut = false;
    bool m_aborted = false;
    bool m_fatalError = false;
    bool m_connectionClosed = false;
    bool m_sendWouldBlock = false;
    bool m_sshChannelClosed = false;
    bool m_sshChannelEof = false;
    // The TLS peer's close_notify alert was received.
    bool m_receivedCloseNotify = false;
    // Set for the duration of a TLS connect that offers m_tlsSessionInfo
    // (not owned) for resumption.
    bool m_resumeTlsSession = false;
    TlsSessionInfo* m_tlsSessionInfo = nullptr;
    uint32_t m_resultCode = 0;
    uint32_t m_connectFailReason = 0;
    bool m_otherError = false;
    // Reply text of an HTTP proxy's CONNECT exchange.
    StringBuffer m_proxyResponse;
    int16_t m_reserved16 = 0;
    uint32_t m_sendSize = kDefaultSendSize;
    // When false, logSocketResults leaves a timeout out.
    bool m_logTimeouts = true;
    // Set by the connection object after it connected through a proxy.
    bool m_viaProxy = false;
    StringBuffer m_proxyTargetHost;
    uint32_t m_proxyTargetPort = 0;
};

}  // namespace zavora
