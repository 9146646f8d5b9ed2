#include "net/tls/SChannelZavora.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

namespace {

// The longest close of the endpoint when the channel is torn down.
constexpr uint32_t kForceCloseMaxMs = 300;

bool engineMissing(LogBase& log) {
    log.logError("The TLS engine is not available.");
    return false;
}

}  // namespace

SChannelZavora::SChannelZavora() = default;

SChannelZavora::~SChannelZavora() {
    LogNull quiet;
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, quiet, false);
}

bool SChannelZavora::connectImplicitSsl(const StringBuffer&, int32_t, _clsTls&, uint32_t,
                                        SocketParams&, LogBase& log) {
    return engineMissing(log);
}

bool SChannelZavora::convertToTls(const StringBuffer&, _clsTls&, ZavoraSocket&, uint32_t,
                                  SocketParams&, LogBase& log) {
    return engineMissing(log);
}

bool SChannelZavora::connectOverSshChannel(const StringBuffer&, _clsTls&, Socket2*, uint32_t,
                                           SocketParams&, LogBase& log) {
    return engineMissing(log);
}

bool SChannelZavora::scReceiveBytes(DataBuffer&, uint32_t, bool, bool& renegotiated, SocketParams&,
                                    LogBase& log, bool& peerCloseNotify) {
    renegotiated = false;
    peerCloseNotify = false;
    return engineMissing(log);
}

bool SChannelZavora::sendBytes(const uint8_t* data, uint32_t len, uint32_t, uint32_t& sent,
                               LogBase& log, SocketParams&) {
    sent = 0;
    if (data == nullptr || len == 0) {
        return true;
    }
    return engineMissing(log);
}

bool SChannelZavora::getTlsSessionInfo(TlsSessionInfo&) { return false; }

bool SChannelZavora::shutdownChannel(bool halfClose, bool sendCloseNotify, uint32_t, LogBase& log,
                                     ProgressMonitor* pm) {
    LogContextExitor ctx(log, "shutdownChannel");
    if (m_endpoint.isSocketInvalid()) {
        return true;
    }
    bool ok = true;
    if (sendCloseNotify) {
        ok = engineMissing(log);
        if (halfClose) {
            (void)m_endpoint.sendFinOnly(log);
        }
    }
    if (halfClose) {
        if (log.m_verboseLogging) {
            log.logInfo("(bForceClose) socket shutdown..");
        }
        m_endpoint.closeConnection(kForceCloseMaxMs, pm, log, false);
    }
    return ok;
}

void SChannelZavora::forceClose(LogBase& log, bool quick) {
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, log, quick);
}

SshTunnelTransport* SChannelZavora::sshTlsCloseChannel(SshReadParams& rp, SocketParams& sp,
                                                       LogBase& log) {
    LogContextExitor ctx(log, "sshTlsCloseChannel");
    return m_endpoint.sshTlsEndpointCloseChannel(rp, sp, log);
}

bool SChannelZavora::sshTlsCloseTunnel(SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "sshTlsCloseTunnel");
    return m_endpoint.sshTlsEndpointCloseTunnel(sp, log);
}

void SChannelZavora::setTcpNoDelay(bool on, LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->setTcpNoDelay(on, log);
    }
}

void SChannelZavora::setSoRcvBuf(uint32_t size, LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->setSoRcvBuf(size, log);
    }
}

void SChannelZavora::setSoSndBuf(uint32_t size, LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->setSoSndBuf(size, log);
    }
}

void SChannelZavora::setBulkSendBehavior(bool on, bool pacing) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->m_bulkSend.setBehavior(on, pacing);
    }
}

void SChannelZavora::beginPerformanceChunk(bool receiving, LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->beginPerformanceChunk(receiving, log);
    }
}

void SChannelZavora::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->endPerformanceChunk(receiving, pm, log);
    }
}

void SChannelZavora::logSocketOptions(LogBase& log) {
    TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
    if (sock) {
        sock->logSocketOptions(log);
    }
}

}  // namespace zavora
