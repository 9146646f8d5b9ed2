// The transport object: construction, the set-up seams, the settings and the
// socket operations it forwards to its TCP connection.

#include "ssh/SshTransport.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraObject.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"

namespace zavora {

SshTransport* SshTransport::createNew() { return new (std::nothrow) SshTransport(); }

SshTransport::SshTransport() {
    // The transport's own reference: a pin on its connection never deletes
    // the member.
    m_connection.incRefCount();
    m_out.macKey.m_secure = true;
    m_in.macKey.m_secure = true;
    for (DataBuffer& k : m_keyMaterial) {
        k.m_secure = true;
    }
    m_packet.m_secure = true;
    m_sendBuf.m_secure = true;
    m_compressed.m_secure = true;
    m_remainder.m_secure = true;
    m_deflateWork.m_secure = true;
    m_msgBuf.m_secure = true;
}

SshTransport::~SshTransport() {
    ZavoraObject::deleteObject(m_out.crypt);
    ZavoraObject::deleteObject(m_in.crypt);
    m_out.crypt = nullptr;
    m_in.crypt = nullptr;
    m_endpoint.clearTransport();
}

// ---- Set-up seams ----

bool SshTransport::attachToPeer(const char* host, int32_t port, const char* clientVersion,
                                const char* serverVersion, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    m_hostName.setString(host);
    m_clientVersion.setString(clientVersion);
    m_serverVersion.setString(serverVersion);
    TlsEndpoint::SocketPin pin = m_endpoint.lockSocket();
    if (!pin) {
        log.logError("Out of memory.");
        return false;
    }
    _clsTcp settings;
    return pin->connectSocket(m_hostName, port, settings, sp, log);
}

bool SshTransport::setNewKeysForTest(const NewKeys& nk) {
    CritSecExitor lock(this);
    m_cipherC2S = nk.cipherC2S;
    m_cipherS2C = nk.cipherS2C;
    m_macC2S = nk.macC2S;
    m_macS2C = nk.macS2C;
    m_compC2S = nk.compC2S;
    m_compS2C = nk.compS2C;
    m_isRekey = nk.isRekey;
    for (int i = 0; i < 6; ++i) {
        m_keyMaterial[i].secureClear();
        if (nk.keys[i] != nullptr && !m_keyMaterial[i].appendDb(*nk.keys[i])) {
            return false;
        }
    }
    return true;
}

void SshTransport::setSequenceNumbersForTest(uint32_t outgoing, uint32_t incoming) {
    CritSecExitor lock(this);
    m_out.seq = outgoing;
    m_in.seq = incoming;
}

// ---- Settings ----

void SshTransport::getSessionLog(StringBuffer& out) {
    CritSecExitor lock(&m_sessionLog.lock());
    out.setSb(m_sessionLog.buffer());
}

void SshTransport::getAuthBanner(XString& out) {
    CritSecExitor lock(this);
    out.setFromUtf8(m_authBanner.getUtf8());
}

void SshTransport::getReadTimeouts(SshReadParams& rp) {
    rp.m_idleTimeoutMs = sshIdleTimeoutFor(m_timeoutMs.load());
    rp.m_totalTimeoutMs_wf = m_totalReadTimeoutMs;
}

uint32_t SshTransport::timeoutAtLeast(uint32_t floorMs) const {
    const uint32_t t = m_timeoutMs.load();
    return (t >= 1 && t < floorMs) ? floorMs : t;
}

// ---- Forwarders to the TCP connection ----

void SshTransport::closeTcpConnection(LogBase& log) { closeTcpConnection(kCloseTcpWaitMs, log); }

void SshTransport::closeTcpConnection(uint32_t maxWaitMs, LogBase& log) {
    CritSecExitor lock(this);
    m_endpoint.closeConnection(maxWaitMs, nullptr, log, false);
}

void SshTransport::closeConnectionWithTimeout(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    m_endpoint.closeConnection(m_timeoutMs.load(), sp.m_progressMonitor, log, false);
}

bool SshTransport::isConnected(LogBase& log) {
    CritSecExitor lock(this);
    return m_endpoint.isConnected(log);
}

bool SshTransport::isSocketInvalid() {
    CritSecExitor lock(this);
    return m_endpoint.isSocketInvalid();
}

bool SshTransport::waitForData(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    if (!checkKeepAlive(sp, log)) {
        return false;
    }
    return m_endpoint.waitForData(sp, log);
}

ZavoraSocket* SshTransport::getUnderlyingSocket() {
    CritSecExitor lock(this);
    return m_endpoint.getSocket();
}

bool SshTransport::getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
    CritSecExitor lock(this);
    return m_endpoint.getSockName(addressText, port, log);
}

bool SshTransport::setOption(StreamOption option, int32_t value, LogBase& log) {
    if (option == StreamOption::kTcpNoDelay) {
        // No transport lock: this must not wait for a read in progress.
        return m_endpoint.setOption(option, value, log);
    }
    CritSecExitor lock(this);
    return m_endpoint.setOption(option, value, log);
}

bool SshTransport::setKeepAlive(bool on) {
    LogNull quiet;
    return setOption(StreamOption::kKeepAlive, on ? 1 : 0, quiet);
}

void SshTransport::setTcpNoDelay(bool on, LogBase& log) {
    (void)setOption(StreamOption::kTcpNoDelay, on ? 1 : 0, log);
}

void SshTransport::setSoRcvBuf(uint32_t size, LogBase& log) {
    (void)setOption(StreamOption::kRecvBufferSize, static_cast<int32_t>(size), log);
}

void SshTransport::setSoSndBuf(uint32_t size, LogBase& log) {
    (void)setOption(StreamOption::kSendBufferSize, static_cast<int32_t>(size), log);
}

void SshTransport::setRecvBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kRecvBandwidthLimit, bytesPerSec, quiet);
}

void SshTransport::setSendBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kSendBandwidthLimit, bytesPerSec, quiet);
}

void SshTransport::setBulkSendBehavior(bool on, bool pacing) {
    LogNull quiet;
    (void)setOption(StreamOption::kBulkSendBehavior, bulkSendValue(on, pacing), quiet);
}

void SshTransport::setPerfMonitorEnabled(bool on) {
    LogNull quiet;
    (void)setOption(StreamOption::kPerfMonitor, on ? 1 : 0, quiet);
}

namespace {

// Runs fn on the endpoint's socket, if it has one.
template <class Fn>
void onSocket(TlsEndpoint& endpoint, Fn fn) {
    TlsEndpoint::SocketPin pin = endpoint.lockSocket();
    if (pin) {
        fn(*pin.get());
    }
}

}  // namespace

void SshTransport::beginPerformanceChunk(bool receiving, LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.beginPerformanceChunk(receiving, log); });
}

void SshTransport::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.endPerformanceChunk(receiving, pm, log); });
}

void SshTransport::logSocketOptions(LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.logSocketOptions(log); });
}

// ---------------------------------------------------------------------------
// The connection as the channel holders' stream

SshTransportConnection::SshTransportConnection(SshTransport& transport)
    : ByteStream(nullptr), m_transport(transport) {}

bool SshTransportConnection::read(DataBuffer& /*buffer*/, uint32_t /*maxBytes*/,
                                  uint32_t /*timeoutMs*/, SocketParams& sp, LogBase& log) {
    sp.initFlags();
    sp.m_fatalError = true;
    log.logError("The SSH transport carries bytes only in channels.");
    return false;
}

bool SshTransportConnection::write(const uint8_t* /*data*/, uint32_t /*len*/,
                                   uint32_t /*timeoutMs*/, uint32_t& sent, SocketParams& sp,
                                   LogBase& log) {
    sent = 0;
    sp.initFlags();
    sp.m_fatalError = true;
    log.logError("The SSH transport carries bytes only in channels.");
    return false;
}

bool SshTransportConnection::waitReadable(SocketParams& sp, LogBase& log) {
    return m_transport.waitForData(sp, log);
}

void SshTransportConnection::close(const StreamClose& how, LogBase& log) {
    if (!how.quick) {
        SocketParams sp(how.pm);
        (void)m_transport.sendDisconnect(sp, log);
    }
    m_transport.closeTcpConnection(how.quick ? 0 : how.maxWaitMs, log);
}

bool SshTransportConnection::isConnected(LogBase& log) { return m_transport.isConnected(log); }

bool SshTransportConnection::isSocketInvalid() { return m_transport.isSocketInvalid(); }

bool SshTransportConnection::setOption(StreamOption option, int32_t value, LogBase& log) {
    return m_transport.setOption(option, value, log);
}

ZavoraSocket* SshTransportConnection::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    keepAlive = RefPin<RefCountedObject>(&m_transport);
    return m_transport.getUnderlyingSocket();
}

bool SshTransportConnection::measure(const StreamMeasure& what, LogBase& log) {
    return applyStreamMeasure(m_transport, what, log);
}

void SshTransportConnection::describeSelf(StringBuffer& out) { (void)out.append("SSH transport"); }

}  // namespace zavora
