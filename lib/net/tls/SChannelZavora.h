#pragma once
// The TLS connection of a connection object.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "net/conn/RefPin.h"
#include "net/conn/TlsEndpoint.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class Socket2;
class SocketParams;
class SshTunnelTransport;
class StringBuffer;
class TlsSessionInfo;
class ZavoraSocket;
class _clsTls;
struct SshReadParams;

// Pairs a TLS engine with the transport endpoint its records travel through,
// and offers a connection object of kind 2 its connects, application data in
// both directions, the close and the options of the socket underneath. Every
// connection object embeds one for its whole life.
//
// The transport side (the endpoint, the options, the closes without
// close_notify and the SSH tunnel operations) is complete. The TLS engine is
// not part of this build yet: the connects, the application-data transfers and
// close_notify fail with the error "The TLS engine is not available." and the
// engine's state queries answer "nothing".
//
// No lock of its own: the endpoint counts its users and the option operations
// hold the endpoint's socket through lockSocket; the connection object keeps
// one receiving and one sending thread apart.
class SChannelZavora : public ZavoraObject {
public:
    SChannelZavora();
    // Closes the endpoint (at most 300 ms, no close_notify).
    ~SChannelZavora() override;

    // ==== Connecting ====

    // TCP connect of the endpoint's socket, then the client handshake.
    bool connectImplicitSsl(const StringBuffer& host, int32_t port, _clsTls& settings,
                            uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Takes over a connected socket and runs the handshake on it.
    bool convertToTls(const StringBuffer& host, _clsTls& settings, ZavoraSocket& connectedSocket,
                      uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The client handshake over a connection object of kind 3 (the tunnel).
    bool connectOverSshChannel(const StringBuffer& host, _clsTls& settings, Socket2* tunnel,
                               uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // ==== Application data ====

    bool scReceiveBytes(DataBuffer& buffer, uint32_t timeoutMs, bool returnAfterRenegotiation,
                        bool& renegotiated, SocketParams& sp, LogBase& log, bool& peerCloseNotify);
    bool sendBytes(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                   LogBase& log, SocketParams& sp);
    // The engine runs a renegotiation on the receiving thread.
    bool isRenegotiating() const { return false; }
    // Copies the session for resumption; false without one.
    bool getTlsSessionInfo(TlsSessionInfo& info);

    // ==== Closing ====

    bool shutdownChannel(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase& log,
                         ProgressMonitor* pm);
    // Closes the endpoint (at most 300 ms, with the quick flag).
    void forceClose(LogBase& log, bool quick);
    // The endpoint's sshTlsEndpointCloseChannel / sshTlsEndpointCloseTunnel.
    SshTunnelTransport* sshTlsCloseChannel(SshReadParams& rp, SocketParams& sp, LogBase& log);
    bool sshTlsCloseTunnel(SocketParams& sp, LogBase& log);

    // ==== The endpoint's state and options ====

    bool isConnected(LogBase& log) { return m_endpoint.isConnected(log); }
    bool waitForData(SocketParams& sp, LogBase& log) { return m_endpoint.waitForData(sp, log); }
    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
        return m_endpoint.getSockName(addressText, port, log);
    }
    bool setKeepAlive(bool on) { return m_endpoint.setKeepAlive(on); }
    void setPerfMonitorEnabled(bool on) { m_endpoint.setPerfMonitorEnabled(on); }
    void setRecvBandwidthLimit(int32_t bytesPerSec) {
        m_endpoint.setRecvBandwidthLimit(bytesPerSec);
    }
    void setSendBandwidthLimit(int32_t bytesPerSec) {
        m_endpoint.setSendBandwidthLimit(bytesPerSec);
    }
    bool isSocketInvalid() { return m_endpoint.isSocketInvalid(); }
    bool isSshTunnel() { return m_endpoint.isSshTunnel(); }
    int32_t getSshChannelNum() { return m_endpoint.getSshChannelNum(); }
    RefPin<SshTunnelTransport> getSshTransport() { return m_endpoint.getSshTransport(); }
    // The socket that carries the bytes: the endpoint's, or the tunnel's.
    ZavoraSocket* getUnderlyingSocket() { return m_endpoint.getSocket(); }

    // Socket options through lockSocket.
    void setTcpNoDelay(bool on, LogBase& log);
    void setSoRcvBuf(uint32_t size, LogBase& log);
    void setSoSndBuf(uint32_t size, LogBase& log);
    void setBulkSendBehavior(bool on, bool pacing);
    void beginPerformanceChunk(bool receiving, LogBase& log);
    void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log);
    void logSocketOptions(LogBase& log);

    TlsEndpoint& getEndpoint() { return m_endpoint; }

private:
    TlsEndpoint m_endpoint;
};

}  // namespace zavora
